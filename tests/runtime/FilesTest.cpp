// Opening only regular files: what stands under a name other than a regular file (FIFO, socket, device,
// folder) is refused at once, with the errno the header names for each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/Files.h"

namespace {

class OpenRegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "nq_files_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (socket_ >= 0) close(socket_);
    std::filesystem::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  int socket_ = -1;
};

TEST_F(OpenRegularFileTest, WhatIsNotARegularFileIsRefusedWithItsErrno) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(Path("folder").c_str(), 0700), 0);
  socket_ = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socket_, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = Path("socket");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    std::string path;
    const char* mode;
    int error;
  };
  const Case cases[] = {
      {Path("fifo"), "rb", EINVAL},   {Path("fifo"), "wb", ENXIO},     {Path("fifo"), "ab", ENXIO},
      {Path("socket"), "rb", ENXIO},  {Path("socket"), "wb", ENXIO},   {Path("folder"), "rb", EINVAL},
      {Path("folder"), "wb", EISDIR}, {Path("folder"), "ab", EISDIR},  {"/dev/null", "rb", EINVAL},
      {"/dev/null", "wb", EINVAL},    {Path("missing"), "rb", ENOENT},
  };
  for (const Case& c : cases) {
    errno = 0;
    FILE* file = nq::platform::OpenRegularFile(c.path, c.mode);
    EXPECT_EQ(file, nullptr) << c.path << " " << c.mode;
    EXPECT_EQ(errno, c.error) << c.path << " " << c.mode << ": " << std::strerror(errno);
    if (file != nullptr) std::fclose(file);
  }

  // A FIFO that someone reads opens for writing, and is refused as not regular.
  const int reader = open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  errno = 0;
  EXPECT_EQ(nq::platform::OpenRegularFile(Path("fifo"), "wb"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  close(reader);

  // A regular file opens in every mode.
  for (const char* mode : {"wb", "ab", "rb"}) {
    FILE* file = nq::platform::OpenRegularFile(Path("file"), mode);
    EXPECT_NE(file, nullptr) << mode;
    if (file != nullptr) std::fclose(file);
  }
}

}  // namespace
