// A submission while the disk is full: the caller is told, nothing half
// written stays behind, and the next submission after the fault goes through
// exactly once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "service/http/send/send.h"
#include "service/http/server/connection.h"
#include "service/http/server/request.h"
#include "service/http/server/web_request.h"
#include "tests/support/file_faults.h"
#include "tests/support/temp_dir.h"
#include "userstore/userstore.h"

namespace kel::http {
namespace {

// QDir in the main INI points the send path at this test's queue. TearDown deletes the key so
// later tests do not inherit it.
class SendFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_TRUE(userstore::IniSet(userstore::IniFile::kMain, "RELAYCFG", "QDir", QueueRoot()));
  }
  void TearDown() override {
    userstore::IniDeleteKey(userstore::IniFile::kMain, "RELAYCFG", "QDir");
  }

  std::string QueueRoot() const { return tmp_ / "Q/"; }

  // The whole answer to a send request with `query`.
  static std::string Submit(const std::string& query) {
    // The handler writes to fds[0]. Once that end is closed, reading fds[1] reaches end of file,
    // which ends the answer.
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    {
      Connection c(fds[0], 0);
      RequestBuffer buffer;
      buffer.data = "GET /?" + query + " HTTP/1.0\r\n\r\n";
      // The request must be complete before WebRequest can be built on it.
      EXPECT_TRUE(CheckComplete(&buffer));
      WebRequest r(c, buffer);
      r.peer = "127.0.0.1";
      HandleSendMessage(r);
      EXPECT_TRUE(c.Flush());
    }
    ::close(fds[0]);
    std::string answer;
    char block[4096];
    ssize_t n;
    while ((n = ::read(fds[1], block, sizeof block)) > 0) answer.append(block, n);
    ::close(fds[1]);
    return answer;
  }

  // Every file under the queue directory, hidden temporaries included.
  std::vector<std::string> QueuedFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(QueueRoot(), ec))
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    return out;
  }

 private:
  kel::testing::TempDir tmp_;
};

// For both a failing write and a failing link, the answer must be a 500 with no MessageID and no
// file left. After the fault, one submission must give one ID and one file.
TEST_F(SendFaultTest, ASubmissionWhileTheQueueDiskIsFullIsRefusedAndTheNextGoesThroughOnce) {
  const std::string query = "PhoneNumber=%2B447700900123&Text=hello";
  for (fs::FileOp op : {fs::FileOp::kWrite, fs::FileOp::kLink}) {
    SCOPED_TRACE(op == fs::FileOp::kWrite ? "write fails" : "link fails");
    {
      // Faults are injected only while disk_full is in scope; failed counts those actually hit.
      kel::testing::FileFaults disk_full(op, QueueRoot());
      std::string answer = Submit(query);
      EXPECT_GE(disk_full.failed(), 1);
      EXPECT_EQ(answer.find("MessageID="), std::string::npos) << answer;
      EXPECT_NE(answer.find("HTTP/1.0 500"), std::string::npos) << answer;
      EXPECT_EQ(QueuedFiles(), std::vector<std::string>{});
    }
    std::string answer = Submit(query);
    EXPECT_NE(answer.find("HTTP/1.0 200 OK"), std::string::npos) << answer;
    size_t id = answer.find("MessageID=");
    ASSERT_NE(id, std::string::npos) << answer;
    // A second "MessageID=" would mean the message was queued twice.
    EXPECT_EQ(answer.find("MessageID=", id + 1), std::string::npos) << answer;
    std::vector<std::string> files = QueuedFiles();
    ASSERT_EQ(files.size(), 1u);
    // The queued file's name up to its first '.' must equal the message ID the caller was given.
    EXPECT_NE(answer.find("MessageID=" + files[0].substr(0, files[0].find('.'))), std::string::npos)
        << answer;
    // Emptied so the next fault starts from no files.
    std::filesystem::remove_all(QueueRoot());
  }
}

}  // namespace
}  // namespace kel::http
