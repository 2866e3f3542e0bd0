#pragma once
// A server that starts after a crash finds the system's table as the crashed one left it: an item it recorded
// under one identifier may be one the identity maps keep under another (a file id whose alias the map made,
// a folder made or moved just before the crash under the identifier the map keeps for its path). Before the
// first enumeration, such rows take the map's identifier, so that an item and its children's parent agree
// and creates in the folder find it.
#include "Platform/FileProvider/ItemTable.hpp"
#include "VellumarKit/Account/AppGroupLayout.hpp"

namespace vellumar::fileprovider {

// The namespaces' identity files on disk replayed into the table; returns how many rows took another identifier.
int replayKeptIdentities(platform::fileprovider::ItemTable& table, const kit::AppGroupLayout& layout);

}  // namespace vellumar::fileprovider
