// FfmpegLibrary: loading the FFmpeg libraries on first use.
#include "audio/media/FfmpegLibrary.h"

#include <mutex>
#include <string>

#include "platform/DynamicLibrary.h"
#include "runtime/Trace.h"

namespace nq::audio {

namespace {

// The library of that name and major version, or null (traced).
void* Load(const char* name, int major) {
  // The file name is the library name plus ".so." and the major version built against.
  const std::string file = std::string(name) + ".so." + std::to_string(major);
  std::string error;
  void* handle = platform::LoadLibrary(file, &error);
  if (handle == nullptr) TRACE_LOG(TRACE_ERROR, "Unable to load " << file << ": " << error);
  return handle;
}

// Everything loaded, or null.
FfmpegLibrary* LoadAll() {
  void* handles[] = {Load("libavutil", LIBAVUTIL_VERSION_MAJOR), Load("libavcodec", LIBAVCODEC_VERSION_MAJOR),
                     Load("libavformat", LIBAVFORMAT_VERSION_MAJOR)};
  // All three loads are attempted before checking, so every missing library is traced, not only
  // the first.
  for (void* handle : handles)
    if (handle == nullptr) return nullptr;
  // Static, so the returned pointer stays valid for the whole process; it is filled only once
  // because Get runs LoadAll under call_once.
  static FfmpegLibrary library;
  bool complete = true;
  // Searches avutil, then avcodec, then avformat, and the first handle with the symbol wins. A
  // missing name is traced and the search continues, so all missing functions are reported before
  // the load fails.
  auto find = [&](auto& pointer, const char* name) {
    for (void* handle : handles) {
      if (void* symbol = platform::FindSymbol(handle, name)) {
        pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(symbol);
        return;
      }
    }
    TRACE_LOG(TRACE_ERROR, "FFmpeg function " << name << " not found");
    complete = false;
  };
// Expands to one find call per function in NQ_FFMPEG_FUNCTIONS, setting the member of the same
// name.
#define NQ_FFMPEG_FIND(name) find(library.name, #name);
  NQ_FFMPEG_FUNCTIONS(NQ_FFMPEG_FIND)
#undef NQ_FFMPEG_FIND
  if (!complete) return nullptr;
  TRACE_LOG(TRACE_DEBUG1, "Loaded the FFmpeg libraries");
  return &library;
}

}  // namespace

const FfmpegLibrary* FfmpegLibrary::Get() {
  static std::once_flag once;
  static FfmpegLibrary* library = nullptr;
  // Concurrent first callers wait for the one load. A null result is kept too, so a failed load is
  // neither retried nor traced again.
  std::call_once(once, [] { library = LoadAll(); });
  return library;
}

}  // namespace nq::audio
