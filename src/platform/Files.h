// File-system services the library needs beyond standard C++: folders and files made owner-only, opened
// without following a planted link.
#pragma once

#include <cstdio>
#include <string>

namespace nq::platform {

// Makes the folder with the mode bits (the process's umask applies); false when it could not be made,
// also when it exists already.
bool MakeFolder(const std::string& path, int mode);

// Makes the folder owner-only; true when it is a folder afterwards (made now or before).
bool MakePrivateFolder(const std::string& path);

// Opens path for appending, created owner-only (0600) when missing, never through a symbolic link as its
// last part. The descriptor, or -1.
int OpenOwnerOnlyForAppend(const std::string& path);

// Opens path for writing from its start, created or emptied, owner-only (a mode left by an earlier run is
// tightened), only when it is a regular file: no symbolic link, FIFO or device planted under the name can
// hold or redirect the caller. Null (errno set) otherwise.
FILE* OpenOwnerOnlyRegularFile(const std::string& path);

}  // namespace nq::platform
