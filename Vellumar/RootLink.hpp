#pragma once
// Repairs the tool's workspace link (~/vl) after the domain's folder changed its name: the link is replaced
// atomically by a link to the domain's current folder, and only when its old destination is gone, lay in the
// same folder as the new one and bore one of the domain's location names.

#include <filesystem>

namespace vellumar::app {

struct RootLink {
    // True when the link was re-pointed; false, touching nothing, when the repair is doubtful (no link, a link
    // that is already right, into another folder, to another name, to a folder that still exists, or a new
    // destination that does not exist yet). A relative link text is read against the link's own folder; the
    // new text is `destination` exactly as given. The new link is made at "." + the link's name + ".relink-"
    // + the process id beside it and renamed over the link. Throws platform::files::FileError when making or
    // renaming the temporary link fails (the temporary link is removed then); something that is not a link
    // at the temporary name is never removed, so it makes the call fail with EEXIST.
    static bool repoint(const std::filesystem::path& link, const std::filesystem::path& destination);
};

}  // namespace vellumar::app
