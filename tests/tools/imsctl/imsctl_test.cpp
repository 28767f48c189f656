// imsctl as a program: help, refused invocations, the account import and show, the audio
// options, a wait that times out, and a library that cannot be loaded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test_support.h"

namespace {

std::string write_file(const std::string& name, const std::string& text, mode_t mode = 0600) {
  const std::string path = imstest::test_root() + "/" + name;
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
  return path;
}

TEST(Imsctl, HelpAndVersion) { imstest::expect_help_and_version("imsctl"); }

// A WAV file's first twelve bytes, all that imsctl looks at before it starts.
const char kWavHead[] = "RIFF\x24\0\0\0WAVE";

TEST(Imsctl, BadInvocationsExit2WithOneLine) {
  const std::string script = write_file("bad.script", "init\nring 3\n");
  const std::string root = imstest::test_root();
  write_file("notes.txt", "not a sound\n");
  imstest::expect_bad_invocations("imsctl", {
      {{"--bogus"}, 2, "unknown argument \"--bogus\""},
      {{"--answer-after"}, 2, "--answer-after needs MS"},
      {{"--answer-after", "-5"}, 2, "--answer-after needs MS"},
      {{"--ringback"}, 2, "--ringback needs a value"},
      {{"-e", "init", "--script", script}, 2, "give one of --script and -e"},
      {{"-e", "init; frobnicate"}, 2, "-e command 2: unknown command \"frobnicate\""},
      {{"--script", script}, 2, "line 2: unknown command \"ring\""},
      {{"--script", imstest::test_root() + "/none"}, 2, "cannot open"},
      {{"--mic", imstest::test_root() + "/none.wav", "-e", "quit"}, 2, "--mic: cannot read"},
      {{"--mic", root, "-e", "quit"}, 2, "--mic: " + root + " is a folder, not a file"},
      {{"--mic", root + "/notes.txt", "-e", "quit"}, 2, "--mic: " + root + "/notes.txt is not a WAV file"},
      {{"--speaker", root, "-e", "quit"}, 2, "--speaker: " + root + " is a folder, not a file"},
      {{"--speaker", root + "/none/heard.wav", "-e", "quit"}, 2, "--speaker: cannot write " + root +
                                                                  "/none/heard.wav: no folder " + root + "/none"},
      {{"account"}, 2, "account needs import FILE or show"},
      {{"account", "import"}, 2, "account needs import FILE or show"},
      {{"account", "erase"}, 2, "account needs import FILE or show"},
      {{"-e", "quit"}, 2, "imsctl", {"CEHOST_ROOT=" + imstest::device_file()}},
  });
}

TEST(Imsctl, AccountImportWritesTextsAndShowMasksThePassword) {
  const std::string file = write_file("account.txt",
                                      "# the test account\n"
                                      "Number = 1001\n"
                                      "Password=s3cret-pw   # owner-only file\n"
                                      "authenticationid = 1001@ims.example\n"
                                      "Address = 127.0.0.1\n"
                                      "DomainName = ims.example\n"
                                      "Port = 5062\n"
                                      "RegisterExpire = 600\n"
                                      "DTMF = 1\n");
  imstest::ToolRun run = imstest::run_tool("imsctl", {"account", "import", file});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "imported 8 values into HKCU\\Software\\Tarvell\\VOIP\n");
  // Texts, as the settings program stores them.
  imstest::ToolRun reg = imstest::run_tool("cehost-reg", {"list", "HKCU\\Software\\Tarvell\\VOIP"});
  EXPECT_NE(reg.out.find("Port REG_SZ 5062"), std::string::npos) << reg.out;
  EXPECT_NE(reg.out.find("AuthenticationId REG_SZ 1001@ims.example"), std::string::npos) << reg.out;

  run = imstest::run_tool("imsctl", {"account", "show"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Number = 1001\n"
            "Password = ****\n"
            "AuthenticationId = 1001@ims.example\n"
            "Address = 127.0.0.1\n"
            "DomainName = ims.example\n"
            "Port = 5062\n"
            "RegisterExpire = 600\n"
            "ServerType (not set)\n"
            "MediaPort (not set)\n"
            "CodecName (not set)\n"
            "VAD (not set)\n"
            "DTMF = 1\n");
  EXPECT_EQ(run.out.find("s3cret-pw"), std::string::npos);
}

// A full file system (a small tmpfs in a mount namespace of the test's own, which takes
// CAP_SYS_ADMIN): the account cannot be read, and that is said as such: `account show` exits 1
// with the reason and prints no value as not set, and a start fails with
// EVT_UI_IMS_INIT_FAILURE, not as an invalid user. Once there is room again every value is there.
TEST(Imsctl, AFullFileSystemIsReportedAsSuchAndLosesNothing) {
  const std::string mount = imstest::test_root() + "/full";
  ASSERT_EQ(mkdir(mount.c_str(), 0700), 0);
  const std::string account = write_file("full-account.txt", "Number = 1001\nPassword = pw-full-1001\nAddress = 127.0.0.1\n");
  const std::string script =
      "imsctl=\"$1\"; mnt=\"$2\"\n"
      "mount -t tmpfs -o size=6m,mode=0700 tmpfs \"$mnt\" || exit 77\n"
      "export CEHOST_ROOT=\"$mnt/device\"\n"
      "mkdir -m 700 \"$CEHOST_ROOT\" && echo 'address 127.0.0.2' > \"$CEHOST_ROOT/network\" || exit 1\n"
      "\"$imsctl\" account import \"$3\" > /dev/null || exit 1\n"
      "\"$imsctl\" --no-login -e quit > /dev/null 2>&1 || exit 1\n"
      "for size in 64k 1k 1; do dd if=/dev/zero of=\"$mnt/fill-$size\" bs=$size 2>/dev/null; done\n"
      "\"$imsctl\" account show 2>&1; echo \"show exit $?\"\n"
      "\"$imsctl\" --no-login -e 'init; wait 2 10' 2>&1; echo \"init exit $?\"\n"
      "rm -f \"$mnt\"/fill-*\n"
      "\"$imsctl\" account show 2>&1; echo \"show again exit $?\"\n";
  std::string out;
  const int status = imstest::run_program(
      "/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/sh", "-c", script, "full", imstest::bin_path("imsctl"),
                           mount, account},
      &out);
  if (status == 77) GTEST_SKIP() << "no tmpfs of our own here (needs CAP_SYS_ADMIN)";
  ASSERT_EQ(status, 0) << out;
  const size_t init = out.find("init exit"), again = out.find("show again exit");
  const std::string full = out.substr(0, init), restored = out.substr(init);
  EXPECT_NE(full.find("imsctl: cannot read HKCU\\Software\\Tarvell\\VOIP (error 1009: the registry database cannot be "
                      "used; is the device's file system full?)\nshow exit 1\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(full.find("(not set)"), std::string::npos) << out;
  EXPECT_NE(full.find("event 2 EVT_UI_IMS_INIT_FAILURE"), std::string::npos) << out;
  EXPECT_EQ(full.find("EVT_UI_IMS_INVALID_USERID"), std::string::npos) << out;
  EXPECT_NE(restored.find("Number = 1001\nPassword = ****\n"), std::string::npos) << out;
  EXPECT_NE(restored.find("Address = 127.0.0.1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("show again exit 0", again), std::string::npos) << out;
}

TEST(Imsctl, AccountImportRefusesABadFileAndWritesNothing) {
  struct Case {
    const char* text;
    mode_t mode;
    const char* reason;
  };
  const Case cases[] = {
      {"Number = 1001\nColour = blue\n", 0600, "line 2: unknown name \"Colour\""},
      {"Number = 1001\nPassword = pw\n", 0640, "holds a Password but group or others may read it"},
      {"Password = pw\n", 0604, "holds a Password but group or others may read it"},
      {"Number 1001\n", 0600, "line 1: not Name = value"},
      {"Number = 1\nnumber = 2\n", 0600, "line 2: Number is given twice"},
      {"Number = 1001\x01\n", 0600, "line 1: Number holds a control character"},
  };
  imstest::run_tool("cehost-reg", {"delete", "HKCU\\Software\\Tarvell\\VOIP"});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string file = write_file("bad" + std::to_string(n++) + ".txt", c.text, c.mode);
    imstest::ToolRun run = imstest::run_tool("imsctl", {"account", "import", file});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
  }
  const std::string longValue = write_file("long.txt", "DomainName = " + std::string(128, 'a') + "\n");
  imstest::ToolRun run = imstest::run_tool("imsctl", {"account", "import", longValue});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("longer than 127 characters"), std::string::npos) << run.err;
  // Not even the good lines before a fault were written.
  run = imstest::run_tool("imsctl", {"account", "show"});
  EXPECT_EQ(run.out.find(" = "), std::string::npos) << run.out;
  // A file without a password may be readable by others.
  const std::string open = write_file("open.txt", "Number = 1002\n", 0644);
  EXPECT_EQ(imstest::run_tool("imsctl", {"account", "import", open}).status, 0);
  run = imstest::run_tool("imsctl", {"account", "show"});
  EXPECT_EQ(run.out.rfind("Number = 1002\nPassword (not set)\n", 0), 0u) << run.out;
}

TEST(Imsctl, MicAndSpeakerSetTheFileBackendAndKeepTheAudioFilesOtherLines) {
  const std::string root = imstest::test_root();
  write_file("audio", "backend alsa\ndevice default\ninput old.wav\n");
  write_file("speech.wav", std::string(kWavHead, 12));
  imstest::ToolRun run = imstest::run_tool("imsctl", {"--mic", root + "/speech.wav", "--speaker", "heard.wav", "-e", "quit"});
  ASSERT_EQ(run.status, 0) << run.err;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::ifstream in(root + "/audio");
  std::stringstream all;
  all << in.rdbuf();
  EXPECT_EQ(all.str(), "backend file\ninput " + root + "/speech.wav\noutput " + std::string(cwd) +
                           "/heard.wav\ndevice default\n");
  struct stat st;
  ASSERT_EQ(stat((root + "/audio").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  // Without commands that start anything, it only shows the version and hands over the window.
  EXPECT_NE(run.out.find("[ui] version 8.1."), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[ui] call QelIms_SetTimerHandle(window) = 1"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("QelIms_DeInit"), std::string::npos) << run.out;
}

TEST(Imsctl, AWaitThatTimesOutExits1) {
  imstest::ToolRun run = imstest::run_tool("imsctl", {"-e", "wait 5 0.2; quit"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.out.find("[cmd] wait 5 EVT_UI_IMS_REGISTER_SUCCESS timed out"), std::string::npos) << run.out;
}

// On standard input a person types: a line that is no command, or help, shows the commands,
// a command with a bad argument only the reason, and the next line is read; a script stays
// checked whole before anything starts.
TEST(Imsctl, StandardInputCarriesOnAfterATypoAndShowsTheCommands) {
  imstest::ToolRun run =
      imstest::run_tool("imsctl", {}, "sleep 10\nfrobnicate\nwait 5 0.1x\nwait nosuchevent\nhelp\nsleep 10\nquit\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.rfind("imsctl: unknown command \"frobnicate\"; the commands:\n  init | login | logout | deinit\n", 0),
            0u)
      << run.err;
  EXPECT_NE(run.err.find("\nimsctl: wait: \"0.1x\" is not a number of seconds (0 to 3600)\nimsctl: wait: \"nosuchevent\" "
                         "names no event (a code 0 to 30 or a name, with or without EVT_UI_IMS_, such as "
                         "register_success; docs/imsctl.md lists them)\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("the commands:"), run.err.rfind("the commands:")) << "the commands shown again:\n" << run.err;
  EXPECT_NE(run.out.find("  dial N             call the number"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  sleep MS | help | quit\n"), std::string::npos) << run.out;
  run = imstest::run_tool("imsctl", {"-e", "help; quit"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("  sleep MS | help | quit\n"), std::string::npos) << run.out;
}

// SIGINT and SIGTERM end imsctl as quit does, with 130 and 143, wherever it waits: in a sleep,
// a wait or reading its input; the window's socket goes with it.
TEST(Imsctl, SignalsEndItCleanlyWith128PlusTheSignal) {
  struct Case {
    std::vector<std::string> args;
    int signal;
    const char* waiting;  // a line it prints once it waits
  };
  const Case cases[] = {
      {{"-e", "sleep 60000"}, SIGINT, "QelIms_SetTimerHandle"},
      {{"-e", "wait 5 3600"}, SIGTERM, "QelIms_SetTimerHandle"},
      {{}, SIGTERM, "QelIms_SetTimerHandle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    imstest::ChildProcess child(imstest::bin_path("imsctl"), c.args, c.args.empty());
    std::string seen;
    ASSERT_TRUE(child.wait_for_output(c.waiting, 10000, &seen)) << seen;
    usleep(200 * 1000);  // aims the signal at the wait itself; one that comes sooner must end it the same way
    const int pid = child.pid();
    kill(pid, c.signal);
    EXPECT_EQ(child.wait(10000), 128 + c.signal);
    seen += child.read_available();
    EXPECT_EQ(seen.find("timed out"), std::string::npos) << seen;
    EXPECT_FALSE(std::filesystem::exists(imstest::test_root() + "/run/wnd-" + std::to_string(pid) + ".sock"));
  }
}

TEST(Imsctl, ALibraryThatCannotBeLoadedExits3) {
  // A copy of the program with no ../lib/libIMS.so beside it.
  const std::string dir = imstest::test_root() + "/copy/bin";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(imstest::bin_path("imsctl"), dir + "/imsctl");
  const std::string relative = std::filesystem::relative(dir + "/imsctl", imstest::bin_path("")).string();
  imstest::ToolRun run = imstest::run_tool(relative, {"-e", "init"});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("cannot load"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("libIMS.so"), std::string::npos) << run.err;
}

}  // namespace
