// What nqhost checks of its command line before it connects: each check answers nothing when the value can
// work, or the one line that says why it cannot.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ControlDocuments.h"

namespace nqhost {

// The encodings the engine sends and receives ("PCMU-8K-MONO", ...), in the order --help lists them.
const std::vector<std::string>& ProfileNames();

// option: the option's name for the message ("--profile"). Names are compared without regard to case.
std::optional<std::string> ProfileProblem(const std::string& option, const std::string& value);

// "scheme://host[:port]/path" needs a host and a port of 1..65535 when it names one; "host:port" (a media
// endpoint, optionally a socket parameter text such as "udp$host:port") needs both; empty is local audio.
std::optional<std::string> UrlProblem(const std::string& url);

// A file the engine is to read: it exists, is a regular file (not a folder, FIFO or device) and can be read.
std::optional<std::string> ReadableFileProblem(const std::string& option, const std::string& path);

// A recording target: a folder that exists (folder true; a file, FIFO or device there is not a folder), or a file
// whose folder exists and that, if it exists, is a regular file (not a folder, FIFO or device).
std::optional<std::string> FolderProblem(const std::string& option, const std::string& path, bool folder);

// A --input/--output value that names no listed device of that side (by name or GUID); the message lists them.
std::optional<std::string> DeviceProblem(const std::string& option, const std::string& value, bool input,
                                         const std::vector<DeviceEntry>& devices);

}  // namespace nqhost
