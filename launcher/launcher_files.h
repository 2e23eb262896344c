// Deleting the launcher's own folders inside the data folder.
#pragma once

// Removes the file or folder tree at path (links removed, not followed) only when it lies strictly
// inside the folder root: the folder itself, anything above or beside it, or a path through a link
// that leads outside is refused and logged. True when nothing is left at path (also when there
// was nothing to remove).
bool launcher_remove_inside(const char* path, const char* root);
