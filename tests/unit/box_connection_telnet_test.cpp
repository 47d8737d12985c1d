/*
 * Runs the Telnet connection against a fake box served on the local host, and checks both the
 * bytes on the wire and what callers get back. A command is sent as one shell line that echoes a
 * tear line, runs the command, echoes the same tear line and exits; the reply is what lies between
 * the two, with terminal control sequences removed. The first tests call the cleaning and
 * tear-line helpers directly, the later ones go through login, sh, eval and get_file_content.
 * Login and connect failures raise even when the caller did not ask for exceptions, while a loss
 * after the first tear line comes back as a result without a return code.
 */
#include "quarvel/box/box_connection_telnet.h"
#include "quarvel/box/telnet_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "quarvel/core/errors.h"
#include "quarvel/core/log.h"
#include "quarvel/core/regex.h"
#include "support/lib/fake_telnet_box.h"
#include "support/lib/quiet_peer_clock.h"
#include "support/test_support.h"
#include "support/thrown.h"

namespace quarvel {
namespace {

// A fixed marker in the shape _make_tearline produces, so that the expected texts can be spelled
// out instead of depending on a generated value.
const std::string T = "--- 0b6c5a2e-1d1f-11ef-9c7a-0242ac120002 ---";

// A tear line goes together with the line break before it, and the remaining text is trimmed. In
// the third case "a\r\n" + T + "\r\nb\r\n" + T becomes "a\r\nb": the break between a and b
// survives because just one of the two around the first marker is taken.
TEST(TelnetServiceData, RemovesTearLinesAndControlSequences) {
    struct Case {
        std::string reply;
        std::string cleaned;
    };
    // Besides colours, the "\x1b[?2004l" mode switch and the "\x1b[K" erase sequence are dropped.
    // A title sequence starts with "\x1b]" rather than "\x1b[" and is left alone, and a reply of
    // blanks becomes empty.
    std::vector<Case> cases = {
        {"\r\nhello\r\n" + T + "\r\n", "hello"},
        {"\n" + T, ""},
        {"a\r\n" + T + "\r\nb\r\n" + T, "a\r\nb"},
        {"\x1b[0;32mgreen\x1b[0m text\r\n" + T + "\r\n", "green text"},
        {"\x1b[?2004lprompt\x1b[K done\x1b[1;31m", "prompt done"},
        {"x" + T + "y", "x" + T + "y"},  // not followed by white space: not a tear line
        {"esc\x1b[12", "esc\x1b[12"},    // unterminated sequence stays
        {"\x1b]0;title\x07 keep", "\x1b]0;title\x07 keep"},
        {"  \t", ""},
    };
    for (const auto& [reply, cleaned] : cases) {
        EXPECT_EQ(_remove_service_data_from_command_output(reply, T), cleaned) << reply;
    }
}

// The third group has to start with 1, the version digit of a time-based UUID, and the fourth with
// 8, 9, a or b, its variant. Two calls in a row must differ, or one command's marker could be
// mistaken for another's.
TEST(TelnetServiceData, TearLinesAreUniqueTimeBasedUuids) {
    // \A and \z tie the pattern to the whole string, so a stray line break or space around the
    // tear line fails the match too.
    Regex shape(
        "\\A--- [0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12} ---\\z");
    std::string first = _make_tearline();
    std::string second = _make_tearline();
    EXPECT_TRUE(shape.search(first)) << first;
    EXPECT_TRUE(shape.search(second)) << second;
    EXPECT_NE(first, second);
}

// No fake box is running here: the error has to come from the constructor itself, before any
// command is sent.
TEST(BoxConnectionTelnet, RefusesAnEmptyLoginOrPassword) {
    const std::string message =
        "Unable to read box connection information. Check boxLogin and boxPassword in "
        "quarvel.conf.";
    // Each pair leaves one of the two values empty, which shows that either alone is enough for
    // the refusal.
    for (auto [login, password] : {std::pair{"", "pw"}, std::pair{"root", ""}}) {
        SCOPED_TRACE(::testing::Message() << "login '" << login << "'");
        EXPECT_EQ(testkit::thrown<BoxCommandError>([&] {
                      BoxConnectionTelnet connection({}, "box", 23, login, password);
                  })->message(),
                  message);
    }
}

// A limit of one second. The tests that wait it out run on a clock that ends a wait on a box
// that has gone quiet at once (support/lib/quiet_peer_clock.h): the box still has its second
// for every answer it does give.
BoxAccessSettings quick_settings() {
    // The other settings keep their defaults. One second is also the limit that the delayed-output
    // test below has to exceed.
    BoxAccessSettings settings;
    settings.box_command_timeout_s = 1;
    return settings;
}

const std::string FATAL =
    "Fatal remote command execution error. Check boxHostnameOrIp, boxLogin and boxPassword in "
    "quarvel.conf and make sure that the Box address is accessible.";
const std::string TIMED_OUT =
    "Connection timed out, check boxHostnameOrIp configuration setting and make sure that the "
    "box address is accessible.";

// Covers the normal path: login, the sudo prefix, the wrapped command line, and the cleaned reply.
TEST(BoxConnectionTelnet, RunsACommandBetweenTearLines) {
    // The fake answers with the welcome text just for the command that carries the sudo prefix, so
    // a missing prefix shows up as "unexpected" in the output. The "\n" it returns arrives as
    // "\r\n", as from a terminal, and the last line break is trimmed away.
    testkit::FakeTelnetBox box({.run = [](const std::string& command) {
        return command == "sudo -n cat /etc/motd" ? "\x1b[0;32mwelcome\x1b[0m\nline two\n"
                                                  : "unexpected\n";
    }});
    BoxConnectionTelnet connection(quick_settings(), "127.0.0.1", box.port(), "root", "secret");
    std::ostringstream out;
    std::ostringstream err;
    auto result =
        connection.sh("cat /etc/motd", {.su = true, .stdout_sink = &out, .stderr_sink = &err});
    EXPECT_EQ(result.return_code, 0);
    // The result reports the command with its sudo prefix but without the tear-line wrapping that
    // was typed into the shell.
    EXPECT_EQ(result.command, "sudo -n cat /etc/motd");
    // The terminal mixes both streams: the reply goes to both sinks.
    EXPECT_EQ(out.str(), "welcome\r\nline two");
    EXPECT_EQ(err.str(), out.str());

    auto sessions = box.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].login, "root");
    EXPECT_EQ(sessions[0].password, "secret");
    // The parentheses capture the first tear line and \1 demands the identical text in the second
    // echo. The closing exit ends the remote shell, so one command takes one session.
    Regex line(
        "\\Aexport TERM=xterm;echo '(--- [0-9a-f-]{36} ---)';sudo -n cat /etc/motd;"
        "echo '\\1';exit\\z");
    EXPECT_TRUE(line.search(sessions[0].command_line)) << sessions[0].command_line;
}

// Option requests are answered with a refusal. The check needs raw_received, since these bytes are
// negotiation and not part of the typed text.
TEST(BoxConnectionTelnet, RefusesTheOptionsTheBoxProposes) {
    testkit::FakeTelnetBox box;
    BoxConnectionTelnet connection(quick_settings(), "127.0.0.1", box.port(), "root", "secret");
    ASSERT_TRUE(connection.sh("true", {.stdout_sink = nullptr}));
    std::string raw = box.sessions().at(0).raw_received;
    EXPECT_NE(raw.find("\xff\xfc\x18"), std::string::npos);  // WONT TTYPE for DO TTYPE
    EXPECT_NE(raw.find("\xff\xfe\x01"), std::string::npos);  // DONT ECHO for WILL ECHO
}

// Byte 255 introduces a Telnet command, so as data it has to be sent twice. The raw stream
// therefore holds two of them, and the decoded command line holds one again.
TEST(BoxConnectionTelnet, SendsByte255Doubled) {
    testkit::FakeTelnetBox box;
    BoxConnectionTelnet connection(quick_settings(), "127.0.0.1", box.port(), "root", "secret");
    auto result = connection.sh("echo \xff", {.stdout_sink = nullptr});
    ASSERT_TRUE(result);
    auto session = box.sessions().at(0);
    EXPECT_NE(session.raw_received.find(";echo \xff\xff;"), std::string::npos);
    EXPECT_NE(session.command_line.find(";echo \xff;"), std::string::npos);
}

TEST(BoxConnectionTelnet, AWrongPasswordEndsInTheFatalError) {
    QuietPeerClock clock;
    testkit::FakeTelnetBox box;
    BoxConnectionTelnet connection(quick_settings(), "127.0.0.1", box.port(), "root", "wrong");
    // The same connection object is used for both rounds: each sh call logs in anew and fails in
    // the same way whichever value the flag has.
    for (bool throw_exception_on_error : {false, true}) {
        EXPECT_EQ(testkit::thrown<BoxCommandError>([&] {
                      connection.sh("true", {.throw_exception_on_error = throw_exception_on_error});
                  })->message(),
                  FATAL);
    }
}

TEST(BoxConnectionTelnet, AMissingPromptEndsTheLoginBeforeAnythingIsTyped) {
    QuietPeerClock clock;
    // The first behaviour never asks for a login and the second skips the password prompt. Typing
    // ahead in either case would hand the credentials to a shell as commands.
    for (auto behaviour : {testkit::FakeTelnetBox::Behaviour{.automatic_login = true},
                           testkit::FakeTelnetBox::Behaviour{.asks_password = false}}) {
        testkit::FakeTelnetBox box(behaviour);
        BoxConnectionTelnet connection(quick_settings(), "127.0.0.1", box.port(), "root", "secret");
        EXPECT_EQ(testkit::thrown<BoxCommandError>([&] {
                      connection.sh("true", {.stdout_sink = nullptr});
                  })->message(),
                  FATAL);
        // The shell saw neither the login nor the password, nor a command. The box records
        // the session once our side has hung up.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The loop stops at the first recorded session. If the deadline passes first, the size
        // check below reports it instead of the test hanging.
        while (box.sessions().empty() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        auto sessions = box.sessions();
        ASSERT_EQ(sessions.size(), 1u);
        // The streamed front() is evaluated when the expectation fails, and then the vector has an
        // element; with an empty vector it is not reached.
        EXPECT_TRUE(sessions[0].shell_lines.empty()) << sessions[0].shell_lines.front();
    }
}

TEST(BoxConnectionTelnet, ARefusedPortRaisesWhateverTheCallerAsked) {
    BoxConnectionTelnet connection(quick_settings(), "127.0.0.1", testkit::closed_loopback_port(),
                                   "root", "secret");
    // The flag throw_exception_on_error is left at its default here, yet a failed connect still
    // raises.
    auto e = testkit::thrown<BoxCommandError>([&] { connection.sh("true"); });
    EXPECT_EQ(e->message(),
              "Cannot connect via Telnet, check that Telnet service is running on port "
              "specified in boxTelnetPort .conf setting (23 by default).");
}

// Once the first tear line has arrived the login is known to have worked, so the failure belongs
// to the command and follows the caller's choice. The first behaviour waits 3 seconds against a
// limit of 1, the second drops the connection.
TEST(BoxConnectionTelnet, ATimeoutOrHangUpAfterTheFirstTearLine) {
    QuietPeerClock clock;
    std::vector<testkit::FakeTelnetBox::Behaviour> behaviours(2);
    behaviours[0].delay_before_output_s = 3;
    behaviours[1].hang_up_after_first_tearline = true;
    for (const auto& behaviour : behaviours) {
        testkit::FakeTelnetBox box(behaviour);
        BoxConnectionTelnet connection(quick_settings(), "127.0.0.1", box.port(), "root", "secret");
        std::ostringstream out;
        auto result = connection.sh("sleep 3", {.stdout_sink = &out});
        // No return code marks the transport failure. The message is empty and the command absent,
        // so a caller has nothing but the missing code to go by.
        EXPECT_FALSE(result.return_code);
        EXPECT_EQ(result.message, "");
        EXPECT_FALSE(result.command);
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(testkit::thrown<BoxCommandError>([&] {
                      connection.sh("sleep 3", {.throw_exception_on_error = true});
                  })->message(),
                  TIMED_OUT);
        // eval raises without being asked, but with the message of the result, which is empty
        // here; the timed-out text belongs to the sh call with the flag set.
        EXPECT_EQ(testkit::thrown<BoxCommandError>([&] { connection.eval("sleep 3"); })->message(),
                  "");
    }
}

// The fake returns one byte more than the cap. The reply is then given up as a whole: nothing
// reaches the sink, not even the part that fitted, and the reason is in the message.
TEST(BoxConnectionTelnet, MoreDataThanTheCapIsATransportFailure) {
    testkit::FakeTelnetBox box(
        {.run = [](const std::string&) { return std::string(MAX_TELNET_PENDING_BYTES + 1, 'x'); }});
    // Time enough for megabytes through the decoder also in a sanitized build.
    BoxAccessSettings settings;
    settings.box_command_timeout_s = 60;
    BoxConnectionTelnet connection(settings, "127.0.0.1", box.port(), "root", "secret");
    const std::string message =
        "Unable to execute remote command via Telnet: the box sent more than 4 MiB for one "
        "command.";
    std::ostringstream out;
    auto result = connection.sh("cat big", {.stdout_sink = &out});
    EXPECT_FALSE(result.return_code);
    EXPECT_EQ(result.message, message);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(testkit::thrown<BoxCommandError>([&] { connection.eval("cat big"); })->message(),
              message);
}

// The command line carries no exit status back, so a failing cat counts as success and its
// complaint is returned as if it were the content of the file.
TEST(BoxConnectionTelnet, ExitStatusIsAlwaysZeroAndErrorsAreOutput) {
    testkit::FakeTelnetBox box(
        {.run = [](const std::string&) { return "cat: /nope: No such file or directory\n"; }});
    BoxConnectionTelnet connection(quick_settings(), "127.0.0.1", box.port(), "root", "secret");
    EXPECT_EQ(connection.get_file_content("/nope"), "cat: /nope: No such file or directory");
}

TEST(BoxConnectionTelnet, AddressesAreThoseOfTheSocket) {
    testkit::FakeTelnetBox box;
    // The using declarations make the address lookup callable from the test and take over the
    // constructors, so that the lookup runs without the rest of obtain_connection_info.
    struct Probe : BoxConnectionTelnet {
        using BoxConnectionTelnet::_obtain_connection_addresses;
        using BoxConnectionTelnet::BoxConnectionTelnet;
    } probe(quick_settings(), "127.0.0.1", box.port(), "root", "secret");
    probe._obtain_connection_addresses();
    EXPECT_EQ(probe.ip, "127.0.0.1");
    EXPECT_EQ(probe.local_ip, "127.0.0.1");
}

TEST(BoxConnectionTelnet, TheLogNeverShowsThePassword) {
    testkit::ScratchDir scratch;
    auto log_path = scratch.path() / "box.log";
    // The log has to be open before the connection is made, or the lines about the login would not
    // be in the file.
    log::open(log_path.string());
    {
        testkit::FakeTelnetBox box({.password = "pw-XYZZY"});
        BoxConnectionTelnet connection(quick_settings(), "127.0.0.1", box.port(), "root",
                                       "pw-XYZZY");
        connection.sh("echo hi", {.stdout_sink = nullptr});
    }
    // The log is closed before it is read, so that what the test searches is the finished file.
    log::close();
    std::string text = testkit::read_file(log_path);
    // The absence of the password alone would also hold for an empty log. The next two checks show
    // that the login and the reply were indeed logged, with asterisks in place of the password.
    EXPECT_EQ(text.find("pw-XYZZY"), std::string::npos) << text;
    EXPECT_NE(text.find("    password: ********\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Remote command finished\n    reply:\n        ran: echo hi\n"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace quarvel
