#pragma once
// The deletion of an item that the user deleted: locally only when the item is excluded, otherwise through the
// mirror or the engine so that the deletion reaches the server.

#include <functional>

#include "VellumarKit/Engine/EngineProtocols.hpp"
#include "VellumarKit/Mirror/Exclusion.hpp"
#include "VellumarKit/Mirror/Mirror.hpp"

namespace vellumar::kit {

namespace ItemDeletion {

enum class Outcome { server, localOnly };

// Deletes the item the user deleted. For a path the exclusions cover: evicts the engine's materialised,
// committed files below it, removes the local files the engine doesn't know, keeps the folders, and gives
// localOnly. Otherwise the deletion goes to the server: a non-recursive deletion of a folder with children
// throws the File Provider error -1007 before anything changes; a placeholder whose file is gone is deleted
// through the engine; anything else is removed from the mirror. Errors of the mirror and engine are thrown.
Outcome deleteItem(const EngineItem& item, bool recursive, const std::function<bool()>& hasChildren,
                   const Mirror& mirror, DeletionEngine& engine, Exclusion& exclusions);

}  // namespace ItemDeletion

}  // namespace vellumar::kit
