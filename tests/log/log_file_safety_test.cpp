// What stands at the log file's name: only a regular file of its own gets
// records. A FIFO, a symbolic link (to a file or dangling), a hard link and
// a directory get nothing, never block, and leave the exchange as it is. A
// full disk cuts at most one record, which then stands on a line of its own.
// POSIX only: the Windows build refuses reparse points in its own file code.
#if !defined(_WIN32)

#include <klov32.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/traffic_log.hpp"
#include "support/fakes.hpp"

namespace klov::testing {
namespace {

namespace fs = std::filesystem;

const Bytes INIT_PACKET = hex("10 02 01 00 FC 02 10 03");

// The lines of a log file, each with whether it ended with a line feed.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool is_whole_record(const std::string &line) {
    return line.rfind("Time=", 0) == 0 && line.find(" BytesSent=") != std::string::npos;
}

class LogFileSafety : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        log_dir = tmp.path() + "/KLOV";
        log_file = log_dir + "/KLOV.LOG";
        ASSERT_EQ(mkdir(log_dir.c_str(), 0755), 0);
        set_log_directory(log_dir);
    }

    // One exchange's transmission through the library: the packet must
    // reach the port whatever the log does.
    void transmit() {
        port.calls.clear();
        ASSERT_EQ(klov_master_build_packet(0, 1, 0, 0, nullptr, 0, packet_room), 8);
        ASSERT_EQ(klov_send_data(3, 1, 100, 0, nullptr, 0), 1);
        ASSERT_EQ(port.writes().size(), 1u);
    }

    static std::string file_text(const std::string &path) { return read_file(path).value_or("<missing>"); }

    TempDir tmp;
    std::string log_dir;
    std::string log_file;
    std::uint8_t packet_room[KLOV_PACKET_MAX];
};

TEST_F(LogFileSafety, ANewFileHonoursTheUmaskAndIsGroupWritableInASetgidDirectory) {
    struct Case {
        const char *what;
        mode_t umask;
        bool setgid_directory;
        mode_t expected;
    };
    const Case cases[] = {
        {"umask 022", 022, false, 0644},
        {"umask 002 lets the group write", 002, false, 0664},
        {"umask 077 keeps it private", 077, false, 0600},
        {"umask 0 still never lets others write", 0, false, 0664},
        {"setgid directory, umask 022: the group writes", 022, true, 0664},
        {"setgid directory, umask 077: owner and group only", 077, true, 0660},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(log_file);
        ASSERT_EQ(chmod(log_dir.c_str(), c.setgid_directory ? 02775 : 0755), 0);
        const mode_t old_mask = umask(c.umask);
        transmit();
        umask(old_mask);
        struct stat info {};
        ASSERT_EQ(lstat(log_file.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, c.expected);
        EXPECT_NE(file_text(log_file).find(" Tx="), std::string::npos);
    }
    // A file that exists keeps its mode.
    ASSERT_EQ(chmod(log_file.c_str(), 0640), 0);
    transmit();
    struct stat info {};
    ASSERT_EQ(lstat(log_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// The documented shared directory: install -d -m 2770 -g GROUP DIR, and two
// users of that group, each with the common umask 022. The first creates the
// file; the second's records must get in too. Each user is a child process
// that takes the user's ids (only root may); elsewhere the test is skipped.
TEST_F(LogFileSafety, TwoUsersOfOneGroupBothLogInTheSharedDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    constexpr gid_t GROUP = 64970;
    constexpr uid_t FIRST = 64971;
    constexpr uid_t SECOND = 64972;
    // The children must reach the directory through the temporary one.
    ASSERT_EQ(chmod(tmp.path().c_str(), 0711), 0);
    ASSERT_EQ(chown(log_dir.c_str(), 0, GROUP), 0);
    ASSERT_EQ(chmod(log_dir.c_str(), 02770), 0);

    // The exit code of a child that logs one packet as uid: 0 when the
    // record was written, 1 when the library counted it as not written.
    const auto log_as = [](uid_t uid) {
        const pid_t child = fork();
        if (child == 0) {
            const gid_t groups[] = {GROUP};
            if (setgroups(1, groups) != 0 || setresgid(GROUP, GROUP, GROUP) != 0 || setresuid(uid, uid, uid) != 0) {
                _exit(3);
            }
            umask(022);
            log::log_traffic(log::TX, INIT_PACKET.data(), static_cast<std::int32_t>(INIT_PACKET.size()));
            _exit(klov_get_log_failures(0) == 0 ? 0 : 1);
        }
        int status = -1;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(log_as(FIRST), 0) << "the first user's record was lost";
    EXPECT_EQ(log_as(SECOND), 0) << "the second user's record was lost";
    EXPECT_EQ(log_as(FIRST), 0) << "the first user's second record was lost";

    struct stat info {};
    ASSERT_EQ(lstat(log_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, FIRST);
    EXPECT_EQ(info.st_gid, GROUP);
    EXPECT_EQ(info.st_mode & 07777, 0664u);
    const std::vector<std::string> lines = lines_of(file_text(log_file));
    ASSERT_EQ(lines.size(), 3u) << file_text(log_file);
    for (const std::string &line : lines) EXPECT_TRUE(is_whole_record(line)) << line;
}

// Each record the log refuses is counted once; records that get in are not.
TEST_F(LogFileSafety, RecordsThatCannotBeWrittenAreCounted) {
    EXPECT_EQ(klov_get_log_failures(0), 0);
    transmit();
    EXPECT_EQ(klov_get_log_failures(0), 0) << "a written record was counted";
    fs::remove(log_file);
    ASSERT_EQ(mkdir(log_file.c_str(), 0755), 0);
    transmit();
    transmit();
    EXPECT_EQ(klov_get_log_failures(0), 2);
    EXPECT_EQ(klov_get_log_failures(1), 1);
    EXPECT_EQ(klov_get_log_failures(0), 0);
    // With the log off nothing is lost.
    ASSERT_EQ(rmdir(log_file.c_str()), 0);
    ASSERT_EQ(rmdir(log_dir.c_str()), 0);
    transmit();
    EXPECT_EQ(klov_get_log_failures(0), 0);
}

TEST_F(LogFileSafety, FifoNeverBlocksAndGetsNothing) {
    ASSERT_EQ(mkfifo(log_file.c_str(), 0644), 0);
    // Without a reader an open for writing would wait for one; the exchange
    // goes on at once.
    transmit();

    // With a reader the FIFO could be opened; it is still not written.
    const int reader = open(log_file.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    transmit();
    char buffer[64];
    errno = 0;
    EXPECT_LE(read(reader, buffer, sizeof buffer), 0) << "a record came through the FIFO";
    close(reader);
}

TEST_F(LogFileSafety, SymbolicLinksAreNotFollowed) {
    const std::string target = tmp.path() + "/elsewhere";
    { std::ofstream(target, std::ios::binary) << "not a log\n"; }
    const std::string dangling_target = tmp.path() + "/created-through-a-link";

    for (const std::string &points_to : {target, dangling_target}) {
        SCOPED_TRACE(points_to);
        fs::remove(log_file);
        ASSERT_EQ(symlink(points_to.c_str(), log_file.c_str()), 0);
        transmit();
        EXPECT_TRUE(fs::is_symlink(log_file)) << "the link was replaced";
    }
    EXPECT_EQ(file_text(target), "not a log\n");
    EXPECT_FALSE(fs::exists(dangling_target));
}

TEST_F(LogFileSafety, HardLinkToAnotherFileGetsNothing) {
    const std::string target = tmp.path() + "/elsewhere";
    { std::ofstream(target, std::ios::binary) << "not a log\n"; }
    ASSERT_EQ(link(target.c_str(), log_file.c_str()), 0);
    transmit();
    EXPECT_EQ(file_text(target), "not a log\n");
}

TEST_F(LogFileSafety, DirectoryInPlaceOfTheFileGetsNothing) {
    ASSERT_EQ(mkdir(log_file.c_str(), 0755), 0);
    transmit();
    EXPECT_TRUE(fs::is_directory(log_file));
    EXPECT_TRUE(fs::is_empty(log_file));
}

TEST_F(LogFileSafety, ErrnoIsKeptAcrossAFailedLog) {
    ASSERT_EQ(mkfifo(log_file.c_str(), 0644), 0);
    errno = EIO;
    log::log_traffic(log::TX, INIT_PACKET.data(), static_cast<std::int32_t>(INIT_PACKET.size()));
    EXPECT_EQ(errno, EIO);
}

// Records logged while the file can take no more than part of one: the cut
// record is alone on its line, the records after space came back are whole
// and each on its own line.
void expect_one_cut_record_alone(const std::string &text, const std::string &kept) {
    ASSERT_EQ(text.compare(0, kept.size(), kept), 0) << "what the file held is gone";
    const std::vector<std::string> lines = lines_of(text.substr(kept.size()));
    ASSERT_EQ(lines.size(), 3u) << text.substr(kept.size());
    EXPECT_EQ(lines[0].rfind("Time=", 0), 0u) << "the cut record starts its line";
    EXPECT_FALSE(is_whole_record(lines[0])) << "the first record was not cut";
    EXPECT_TRUE(is_whole_record(lines[1])) << lines[1];
    EXPECT_TRUE(is_whole_record(lines[2])) << lines[2];
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(LogFileSafety, FileSizeLimitCutsOneRecordAndTheNextStartsOnItsOwnLine) {
    // A file size limit makes write() stop short and then fail, as a full
    // disk does, on any file system and without privileges.
    const std::string kept = "an older record\n";
    { std::ofstream(log_file, std::ios::binary) << kept; }
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = kept.size() + 40;

    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    transmit();  // cut after 40 characters
    transmit();  // nothing fits
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    transmit();
    transmit();
    sigaction(SIGXFSZ, &previous, nullptr);

    expect_one_cut_record_alone(file_text(log_file), kept);
    EXPECT_EQ(klov_get_log_failures(0), 2) << "the cut record and the one that did not fit";
}

// A small file system that really fills up. Needs the right to mount (root,
// as in CI); skipped elsewhere.
class FullFileSystem : public LogFileSafety {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        mount_point = tmp.path() + "/small";
        ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
        if (mount("klov-test", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
            GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
        }
        mounted = true;
        log_dir = mount_point + "/KLOV";
        log_file = log_dir + "/KLOV.LOG";
        ASSERT_EQ(mkdir(log_dir.c_str(), 0755), 0);
        set_log_directory(log_dir);
    }
    void TearDown() override {
        if (mounted) umount2(mount_point.c_str(), MNT_DETACH);
    }
    std::string mount_point;
    bool mounted = false;
};

TEST_F(FullFileSystem, FullDiskCutsOneRecordAndTheNextStartsOnItsOwnLine) {
    // The log holds a little less than one page; a filler takes every other
    // page, so the next record fits only in part into the log's last page.
    std::string kept;
    while (kept.size() < 4096 - 60) kept += "an older record\n";
    kept.resize(4096 - 60);
    kept.back() = '\n';
    { std::ofstream(log_file, std::ios::binary) << kept; }
    const std::string filler = mount_point + "/filler";
    {
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::vector<char> block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }

    transmit();  // cut where the page ends
    transmit();  // nothing fits
    ASSERT_TRUE(fs::remove(filler));
    transmit();
    transmit();

    expect_one_cut_record_alone(file_text(log_file), kept);
    EXPECT_EQ(klov_get_log_failures(0), 2) << "the cut record and the one that did not fit";
}

}  // namespace
}  // namespace klov::testing

#endif
