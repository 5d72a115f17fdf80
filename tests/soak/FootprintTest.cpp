// What the engine maps into its host's process: the media-file back end (FFmpeg and the libraries it pulls in)
// only once a media file is opened. A call alone must not pay for it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "audio/media/ffmpegFileAudioDecoder.h"

namespace {

bool Mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(library) != std::string::npos) return true;
  return false;
}

TEST(FootprintTest, MediaLibrariesAreLoadedWhenAMediaFileIsFirstOpened) {
  // Nothing in this suite opens a media file before this test.
  EXPECT_FALSE(Mapped("libavformat.so"));
  EXPECT_FALSE(Mapped("libavcodec.so"));

  char path[] = "/tmp/nqfootprint_XXXXXX.wav";
  const int fd = ::mkstemps(path, 4);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string command = std::string("sox -q -n -r 16000 -c 1 -b 16 ") + path + " synth 0.2 sine 440";
  ASSERT_EQ(std::system(command.c_str()), 0);
  {
    ffmpegFileAudioDecoder decoder(path);
    EXPECT_FALSE(decoder.IsInvalid());
  }
  EXPECT_TRUE(Mapped("libavformat.so"));
  std::remove(path);
}

}  // namespace
