/*
 * Drives the bridge the way a page would, with a method name and a JSON array of arguments, and
 * checks the JSON text that comes back. The calls pass through BridgeMethods into a real
 * ClientService, while a recording shell stands in for windows, dialogs, events and the clipboard.
 * Tests queue dialog answers or failures in that shell before a call and read its records
 * afterwards, which is how they prove that a refused call ran nothing. Settings and paths stay in
 * a temporary folder that LOCALAPPDATA names.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/endpoints.h"
#include "app/bridge_methods.h"
#include "app/client_service.h"
#include "p2t/pix2text_runner.h"
#include "pyruntime/python_runtime.h"
#include "support/recording_shell.h"
#include "support/test_env.h"

namespace vellumo {
namespace {

// Members are built from top to bottom: the folder exists before the variables name it, and both
// variables are set before the runtime and the service are made. Teardown runs the other way, so
// the variables are restored before the folder is removed.
class BridgeMethodsTest : public ::testing::Test {
protected:
    vellumo::testing::TempDir home;
    vellumo::testing::ScopedEnv localAppData{"LOCALAPPDATA", home.path().string()};
    vellumo::testing::ScopedEnv path{"PATH", home.path().string()};  // no clipboard tool to find
    PythonRuntime runtime{"3.12.10", runtimeSources()};
    Pix2TextRunner runner{runtime};
    ClientService service{runtime, runner};
    vellumo::testing::RecordingShell shell;
    BridgeMethods bridge{service};

    // OpenLogWindow reaches the shell only with a window handle set; "logs" is the name that later
    // appears in the records as "show:logs". No batch window is set here.
    void SetUp() override {
        service.attachShell(&shell);
        service.setLogWindow("logs");
    }
};

// Results are compared as raw JSON text, so an empty string, an empty array and null stay
// distinct. With no answer queued the shell's dialogs count as cancelled: the single pickers then
// answer an empty string, while PickPDFs, whose list is optional, answers null.
TEST_F(BridgeMethodsTest, AnswersFollowTheResultRules) {
    const struct {
        const char* method;
        const char* args;
        bool ok;
        const char* result;
    } cases[] = {
        {"GetLogs", "[]", true, "[]"},        // an empty log is an empty array, never null
        {"ClearLogs", "[]", true, "[]"},
        {"OpenLogWindow", "[]", true, "null"},  // a method without results answers null
        {"PickPDF", "[]", true, R"("")"},       // cancelled dialogs are no failure
        {"PickPDFs", "[]", true, "null"},
        {"PickOutputFolder", "[]", true, R"("")"},
        {"NoSuchMethod", "[]", false, R"("unknown method NoSuchMethod")"},
    };
    for (const auto& c : cases) {
        const BridgeReply r = bridge.call(c.method, c.args);
        EXPECT_EQ(r.ok, c.ok) << c.method;
        EXPECT_EQ(r.resultJson, c.result) << c.method;
    }
}

// OpenLogWindow takes no arguments, so the four inputs fail in different ways: one argument too
// many, an object in place of the array, text that is no JSON, and two arguments too many.
TEST_F(BridgeMethodsTest, ArgumentsThatDoNotDecodeFailBeforeTheMethodRuns) {
    for (const char* args : {R"(["x"])", "{}", "not json", "[1, 2]"}) {
        const BridgeReply r = bridge.call("OpenLogWindow", args);
        EXPECT_FALSE(r.ok) << args;
        // A failure is JSON as well, a single string, so a caller can parse every answer here the
        // same way.
        EXPECT_TRUE(Json::parse(r.resultJson).is_string()) << args;
    }
    // The valid call that follows shows that the shell would have recorded a window, so the empty
    // list is real evidence.
    EXPECT_TRUE(shell.windowCalls().empty());
    EXPECT_TRUE(bridge.call("OpenLogWindow", "[]").ok);
    EXPECT_EQ(shell.windowCalls(), (std::vector<std::string>{"show:logs", "focus:logs"}));
}

TEST_F(BridgeMethodsTest, EveryMethodChecksItsArgumentsBeforeItRuns) {
    // Each bound method with its argument types; every wrong count or type must fail with a text
    // that says what was wrong, and nothing may run (no event, no window, no dialog, no log).
    const std::map<std::string, std::vector<std::string>> methods = {
        {"GetStatus", {}},         {"EnsureRuntime", {}},   {"StartPix2Text", {}},
        {"StopPix2Text", {}},      {"RecognizeClipboardImage", {}},
        {"ConvertPDF", {"text", "text", "text"}},            {"PickPDF", {}},
        {"PickPDFs", {}},          {"PickOutputFolder", {}},
        {"StartBatchConvert", {"texts", "text", "text"}},    {"GetBatchStatus", {}},
        {"CancelBatch", {}},       {"GetLogs", {}},         {"ClearLogs", {}},
        {"OpenLogWindow", {}},     {"OpenBatchWindow", {}}, {"CheckForUpdate", {}},
        {"PerformUpdate", {}},     {"Shutdown", {}},        {"RecognizeScreenRegion", {}},
        {"GetCopyForm", {}},       {"SetCopyForm", {"text"}},
        {"GetServiceWarmUp", {}},  {"SetServiceWarmUp", {"flag"}},
        {"CopyText", {"text"}},    {"CopyMathML", {"text", "text"}},
        {"ConvertPDFPages", {"text", "text", "text", "text"}},
        {"StartBatchConvertSkippingConverted", {"texts", "text", "text"}},
        {"GetInterruptedBatch", {}}, {"DiscardInterruptedBatch", {}},
        {"OpenOutputFolder", {"text"}}, {"OpenMarkdown", {"text"}}, {"ImportModelPack", {}},
        {"GetHistory", {"text"}},  {"DeleteHistoryEntry", {"id"}},   {"ClearHistory", {}},
        {"OpenHistoryImage", {"id"}},                     {"CopyHistoryText", {"text"}},
    };
    // The map hands out its keys sorted, so names() has to be sorted too. A newly bound method
    // fails this comparison until it gets a row above, and with it the argument checks below.
    std::vector<std::string> bound = bridge.names();
    std::vector<std::string> listed;
    for (const auto& [name, types] : methods) listed.push_back(name);
    EXPECT_EQ(bound, listed) << "the table above lists every bound method";

    // A valid value for each type name used in the table: 1 for "id", true for "flag", "a.pdf" for
    // "text" and a list holding "a.pdf" for "texts".
    const auto good = [](const std::string& type) {
        if (type == "id") return Json(1);
        if (type == "flag") return Json(true);
        return type == "text" ? Json("a.pdf") : Json::array({"a.pdf"});
    };
    // The first half of each pair only labels the value in failure messages. The list holds a
    // number, so it is wrong even where a list of texts is wanted.
    const std::vector<std::pair<std::string, Json>> wrongValues = {
        {"a number", 1}, {"null", nullptr}, {"a flag", true}, {"an object", Json::object()},
        {"text", "x"},   {"a list", Json::array({1})},
    };
    for (const auto& [name, types] : methods) {
        // One argument too many, and one too few where there are any.
        Json more = Json::array();
        // All the leading arguments are valid, which leaves the count as the one thing to complain
        // about. ConvertPDF takes 3, gets 4 and must answer "expected 3 arguments, got 4".
        for (const auto& t : types) more.push_back(good(t));
        more.push_back("extra");
        const BridgeReply tooMany = bridge.call(name, more.dump());
        EXPECT_FALSE(tooMany.ok) << name;
        EXPECT_EQ(Json::parse(tooMany.resultJson),
                  fmt::format("expected {} arguments, got {}", types.size(), types.size() + 1))
            << name;
        // Each argument in turn replaced by every value of another type.
        for (std::size_t i = 0; i < types.size(); ++i) {
            for (const auto& [what, value] : wrongValues) {
                // Values that fit the wanted type are passed over, because such a call would be
                // accepted and the method would really run.
                if ((types[i] == "text" && value.is_string()) ||
                    (types[i] == "texts" && value.is_array() && value.empty())) {
                    continue;
                }
                if (types[i] == "texts" && what == "text") continue;
                if (types[i] == "id" && value.is_number_integer()) continue;
                if (types[i] == "flag" && value.is_boolean()) continue;
                Json args = Json::array();
                for (const auto& t : types) args.push_back(good(t));
                // Only position i is spoiled, so the message has to name that one, counted from 1:
                // for ConvertPDF with i = 1 the call is ["a.pdf", null, "a.pdf"] and the text
                // starts with "argument 2 must be ".
                args[i] = value;
                const BridgeReply r = bridge.call(name, args.dump());
                EXPECT_FALSE(r.ok) << name << " argument " << i + 1 << " as " << what;
                const std::string text = Json::parse(r.resultJson).get<std::string>();
                // Just the start is compared here; the test of refusals below pins full wordings.
                EXPECT_TRUE(text.starts_with(fmt::format("argument {} must be ", i + 1))) << name << ": " << text;
            }
        }
    }
    // A list with a number inside is no list of texts either.
    const BridgeReply mixed = bridge.call("StartBatchConvert", R"([["a.pdf", 2], "", "en"])");
    // The message names the kind of the whole argument, not the place of the number inside it,
    // hence "got a list".
    EXPECT_FALSE(mixed.ok);
    EXPECT_EQ(Json::parse(mixed.resultJson), "argument 1 must be a list of texts, got a list");

    // Looked at once after all the calls, so a trace left by any one of them fails the test.
    EXPECT_TRUE(shell.events().empty());
    EXPECT_TRUE(shell.windowCalls().empty());
    EXPECT_TRUE(shell.dialogs().empty());
    EXPECT_TRUE(service.GetLogs().empty());
    EXPECT_FALSE(service.GetBatchStatus().Running);
}

TEST_F(BridgeMethodsTest, RefusalIsWhatACallAnswersBeforeRunningAndRunsNothing) {
    // refusal judges only the form of a call: [42] passes although no history entry was created. A
    // whole number must fit a signed 64-bit integer, so -1 passes, while 18446744073709551615,
    // which is 2^64 - 1 and above the limit of 2^63 - 1, is refused like 1.5. Text after the
    // closing bracket spoils the whole array.
    const struct {
        const char* method;
        const char* args;
        const char* refusal;  // nullptr: the method would run
    } cases[] = {
        {"ConvertPDF", R"(["/a.pdf", "", "en"])", nullptr},
        {"ConvertPDF", R"(["/a.pdf", ""])", "expected 3 arguments, got 2"},
        {"ConvertPDF", R"(["/a.pdf", 7, "en"])", "argument 2 must be text, got a number"},
        {"StartBatchConvert", R"([["/a.pdf", "/b.pdf"], "", "en"])", nullptr},
        {"StartBatchConvert", R"([["/a.pdf", null], "", "en"])", "argument 1 must be a list of texts, got a list"},
        {"StartBatchConvert", R"(["/a.pdf", "", "en"])", "argument 1 must be a list of texts, got text"},
        {"GetStatus", "[]", nullptr},
        {"GetStatus", "[] trailing", "arguments must be a JSON array"},
        {"GetStatus", R"({"0": 1})", "arguments must be a JSON array"},
        {"NoSuchMethod", "[]", "unknown method NoSuchMethod"},
        {"DeleteHistoryEntry", "[42]", nullptr},
        {"DeleteHistoryEntry", "[-1]", nullptr},
        {"DeleteHistoryEntry", "[1.5]", "argument 1 must be a whole number, got a number"},
        {"DeleteHistoryEntry", "[18446744073709551615]", "argument 1 must be a whole number, got a number"},
        {"DeleteHistoryEntry", R"(["42"])", "argument 1 must be a whole number, got text"},
    };
    for (const auto& c : cases) {
        const auto refused = bridge.refusal(c.method, c.args);
        // "(runs)" stands for "no refusal" on both sides, so one comparison covers both outcomes
        // and a mismatch prints readably.
        EXPECT_EQ(refused.value_or("(runs)"), c.refusal ? c.refusal : "(runs)") << c.method << " " << c.args;
    }
    EXPECT_TRUE(shell.events().empty()) << "nothing ran";
    EXPECT_FALSE(service.GetBatchStatus().Running);

    // A refused call answers the refusal's text.
    const BridgeReply r = bridge.call("ConvertPDF", R"(["/a.pdf", 7, "en"])");
    EXPECT_FALSE(r.ok);
    // The same text as in the table, now with the quotes of a JSON string around it.
    EXPECT_EQ(r.resultJson, R"("argument 2 must be text, got a number")");
}

TEST_F(BridgeMethodsTest, AFailedMethodAnswersOnlyItsErrorText) {
    // Queued answers are used up by the next dialog, so the error meets the first PickPDFs and the
    // list pushed later meets the second.
    shell.dialogAnswers.push_back(Error("GTK dialog could not open"));
    const BridgeReply r = bridge.call("PickPDFs", "[]");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.resultJson, R"("GTK dialog could not open")");

    shell.dialogAnswers.push_back(std::vector<std::string>{"/a/1.pdf", "/b/2.pdf"});
    EXPECT_EQ(bridge.call("PickPDFs", "[]").resultJson, R"(["/a/1.pdf","/b/2.pdf"])");
}

TEST_F(BridgeMethodsTest, TheCopyFormIsKeptAcrossRestartsAndShapesTheCopyButton) {
    // With nothing saved yet the form is "recognised", which copies the text unchanged.
    EXPECT_EQ(bridge.call("GetCopyForm", "[]").resultJson, R"("recognised")");
    EXPECT_EQ(bridge.call("CopyText", R"(["$x^2$"])").resultJson, R"("$x^2$")");

    // An unknown form must be refused before the settings are saved, which the missing file
    // proves.
    const BridgeReply bad = bridge.call("SetCopyForm", R"(["sideways"])");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.resultJson, R"("unknown copy form \"sideways\"")");
    EXPECT_FALSE(std::filesystem::exists(home.path() / "VellumoClient" / "settings.json")) << "nothing chosen, nothing written";

    ASSERT_TRUE(bridge.call("SetCopyForm", R"(["double-dollar"])").ok);
    // The JSON text holds \(x^2\); its delimiters are replaced by the chosen ones. The raw string
    // needs the extra j because the text itself contains a closing parenthesis followed by a
    // quote. The next line shows that a formula inside a sentence is left alone.
    EXPECT_EQ(bridge.call("CopyText", R"j(["\\(x^2\\)"])j").resultJson, R"("$$x^2$$")");
    EXPECT_EQ(bridge.call("CopyText", R"(["see $x$"])").resultJson, R"("see $x$")");
    // A history entry copied again takes the chosen form too.
    EXPECT_TRUE(bridge.call("CopyHistoryText", R"(["$y$"])").ok);
    // CopyText and CopyHistoryText end up on the same clipboard, in call order; the form changes
    // in between add nothing.
    EXPECT_EQ(shell.clipboard(), (std::vector<std::string>{"$x^2$", "$$x^2$$", "see $x$", "$$y$$"}));

    // A new service over the same app-data folder: the program started again.
    {
        // Shares the runtime and the runner but not the first service's memory, so the form can
        // only have come from the settings file.
        ClientService again{runtime, runner};
        EXPECT_EQ(again.GetCopyForm(), "double-dollar");
    }

    // A choice that cannot be kept is not taken: the settings file's place is a folder now.
    std::filesystem::remove(home.path() / "VellumoClient" / "settings.json");
    // The file had to be removed first, as a folder cannot be created below a regular file. Being
    // a folder with content, settings.json can now be neither opened for writing nor replaced by a
    // file.
    std::filesystem::create_directories(home.path() / "VellumoClient" / "settings.json" / "in-the-way");
    EXPECT_FALSE(bridge.call("SetCopyForm", R"(["paren"])").ok);
    // The failed save leaves the earlier form in force, in the getter and in what is copied.
    EXPECT_EQ(service.GetCopyForm(), "double-dollar");
    EXPECT_EQ(bridge.call("CopyText", R"(["$y$"])").resultJson, R"("$$y$$")");

    // From here the shell's clipboard fails. The service puts its own prefix before the shell's
    // text, and the bridge answers both as one string.
    shell.clipboardFailure = Error("no clipboard owner");
    const BridgeReply failed = bridge.call("CopyText", R"(["x"])");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.resultJson, R"("写入剪贴板失败: no clipboard owner")");
}

TEST_F(BridgeMethodsTest, CopyMathMLTakesOnlyAMathElement) {
    const std::string mathml = R"(<math xmlns="http://www.w3.org/1998/Math/MathML"><mi>x</mi></math>)";
    // Built through Json because the markup contains quotes that must be escaped inside the
    // argument array.
    EXPECT_TRUE(bridge.call("CopyMathML", Json::array({"x", mathml}).dump()).ok);
    // Refused are another element, an empty text, a blank before the element and a body of 1100 *
    // 1024 = 1126400 characters.
    for (const std::string& refused : {std::string("<div>x</div>"), std::string(""), " " + mathml,
                                       "<math>" + std::string(1100 * 1024, 'x') + "</math>"}) {
        // Cut to 20 characters, so a failure does not print the huge case in full.
        EXPECT_FALSE(bridge.call("CopyMathML", Json::array({"x", refused}).dump()).ok) << refused.substr(0, 20);
    }
    // One copy in all, from the accepted call; the refused ones never reached the shell. ASSERT
    // stops the test before [0] is read from an empty list.
    ASSERT_EQ(shell.mathmlCopies().size(), 1u);
    EXPECT_EQ(shell.mathmlCopies()[0].mathml, mathml);
    EXPECT_EQ(shell.mathmlCopies()[0].latex, "x");
}

TEST_F(BridgeMethodsTest, StatusBeforeAnythingIsInstalled) {
    const BridgeReply r = bridge.call("GetStatus", "[]");
    ASSERT_TRUE(r.ok);
    const Json s = Json::parse(r.resultJson);
    EXPECT_EQ(s["appVersion"], "0.2.3");
    EXPECT_EQ(s["pythonVersion"], "3.12.10");
    EXPECT_FALSE(s["pythonReady"]);
    EXPECT_FALSE(s["pipReady"]);
    EXPECT_FALSE(s["pix2textReady"]);
    EXPECT_EQ(s["pix2textStatus"], "Stopped");
    EXPECT_EQ(s["pix2textPort"], 0);
    EXPECT_EQ(s["hotkey"], "Ctrl+Alt+M");
    // Only its presence is checked, so this test does not depend on which address is built in.
    EXPECT_FALSE(s["updateBaseUrl"].get<std::string>().empty());
    EXPECT_EQ(s["lastError"], "");
    // PATH names just the temporary folder, so there is no tool that could report an image.
    EXPECT_FALSE(s["clipboardImageOK"]);
    // The root is derived from LOCALAPPDATA, which the fixture points at the temporary folder.
    EXPECT_EQ(s["runtimeRoot"], (home.path() / "Programs" / "Python").string());
}

}  // namespace
}  // namespace vellumo
