// The clipboard recognition on the fake runtime and service, with a real clipboard on a private X display.

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/client_service.h"
#include "app/history.h"
#include "oshelpers/app_paths.h"
#include "oshelpers/clipboard.h"
#include "oshelpers/hotkey.h"
#include "support/recording_shell.h"
#include "support/virtual_display.h"
#include "unit/p2t/p2t_fixture.h"

namespace vellumo::testing {
namespace {

using Events = std::vector<std::string>;

// Drives the client service from a clipboard image or a captured screen region to the recognised
// text. The clipboard image comes from a real X selection, while the recogniser's answer is
// scripted in the fake's state and the capture's answer is queued on the recording shell. The
// shell also collects events, window calls, opened files and copied text, so a copy made by the
// service leaves the X clipboard as it was and one offered image can serve several runs. Tests set
// the answer first, run the workflow, then compare the returned result with what the shell
// recorded; clearing the shell between runs keeps their events apart.
class RecognitionWorkflowTest : public FakeRuntimeTest {
protected:
    void SetUp() override {
        // When the display has a problem, this fatal assertion keeps the test body from running,
        // but TearDown still runs, with a null service_.
        ASSERT_EQ(display_.problem(), "");
        FakeRuntimeTest::SetUp();
        service_ = std::make_unique<ClientService>(*runtime_, *runner_);
        service_->attachShell(&shell_);
        service_->setMainWindow("main");
    }
    void TearDown() override {
        // The service was built on the runtime and runner of the base fixture, so it has to be
        // gone before the base takes those down. The shell it points to is a member declared
        // earlier and outlives it.
        service_.reset();
        FakeRuntimeTest::TearDown();
    }
    // Puts bytes on the clipboard under one target type. An X selection is served by its owning
    // process, so xclip is spawned and left running rather than waited for. A later offer of
    // another type takes the selection over.
    void offer(const std::string& bytes, const std::string& type) {
        const std::string path = file("offered");
        writeText(path, bytes);
        ASSERT_TRUE(display_.spawn({"xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i", path}));
        ASSERT_TRUE(eventually(
            [&] {
                // Polls until the exact type is among the targets, because the spawned xclip needs
                // time to claim the selection and a test that went on at once could find the
                // clipboard empty. The check sees the type, not the bytes.
                return display_.run({"sh", "-c", "xclip -selection clipboard -t TARGETS -o | grep -qx '" + type + "'"}) == 0;
            },
            std::chrono::seconds(10)))
            << "xclip offering " << type;
    }
    // Any bytes: sent to the fake as hex, since its state is JSON text.
    void answer(int status, const std::string& body) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string hex;
        // The byte must be unsigned: as a negative char, 0xff would index before the table. Here
        // it gives 0xff >> 4 = 15 and 0xff & 15 = 15, so "ff".
        for (unsigned char c : body) {
            hex.push_back(kHex[c >> 4]);
            hex.push_back(kHex[c & 15]);
        }
        p2t()["answer"] = {{"status", status}, {"body_hex", hex}};
        saveState();
    }
    // Every event in order, as "name kind status message" for task updates and "ocr:result" else.
    Events timeline() const {
        // Events with other names, such as "history:added", are left out, so exact comparisons of
        // the timeline don't depend on them.
        Events out;
        for (const auto& e : shell_.events()) {
            if (e.name == "task:update") {
                out.push_back(fmt::format("{} {} {}", e.payload["kind"].get<std::string>(),
                                          e.payload["status"].get<std::string>(), e.payload["message"].get<std::string>()));
            } else if (e.name == "ocr:result") {
                out.push_back("ocr:result");
            }
        }
        return out;
    }
    // Expects exactly one result since the shell was last cleared, so a loop has to clear it
    // before each run. With none sent it returns an empty Json instead of calling back() on an
    // empty list, and the test goes on to its other checks.
    Json ocrResult() const {
        const auto sent = shell_.events("ocr:result");
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? Json() : sent.back().payload;
    }

    VirtualDisplay display_;
    RecordingShell shell_;
    std::unique_ptr<ClientService> service_;
};

std::string png() {
    // The length is given because the literal contains zero bytes; without it the string would end
    // after the 8 signature bytes. The 16 bytes are the signature, a chunk length of 13 and the
    // name IHDR.
    std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    // Multiplying by 7 and cutting to a byte runs through all 256 values, zero and newline
    // included, so a transfer that treats the image as text would show up. The whole is 5016 bytes
    // and starts like a PNG, but it is no decodable picture.
    for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>(i * 7));
    return bytes;
}

TEST_F(RecognitionWorkflowTest, TheImageIsRecognisedAndTheTidiedTextGoesBackToTheClipboard) {
    ASSERT_FALSE(service_->StartPix2Text().second);
    // Read before the run because the expected "ready" message contains the port.
    const int64_t port = service_->GetStatus().Pix2TextPort;
    // Drops the events of the explicit start, so the timeline below begins with the recognition
    // itself.
    shell_.clear();
    const std::string image = png();
    offer(image, "image/png");
    answer(200, R"({"results": "  $\\mathbfit{x} \\textle 1$ \n"})");
    // The readiness answers gone stale: a service that answers needs none of them.
    runtime_->invalidateReadyCache();
    // Counted after the start, so that only interpreter runs caused by the recognition would
    // change the number.
    const std::size_t pythonRuns = fake_->calls().size();

    auto [result, err] = service_->RecognizeClipboardImage();
    ASSERT_FALSE(err) << err->text();
    EXPECT_EQ(fake_->calls().size(), pythonRuns) << "the interpreter ran on the way to a recognition";
    EXPECT_EQ(timeline(), (Events{"公式识别 running 正在读取剪贴板图片...", fmt::format("服务 ready Pix2Text 服务运行中:{}", port),
                                  "公式识别 running 正在识别公式...", "ocr:result", "公式识别 ready 识别结果已复制到剪贴板"}));
    // The main window first, before anything else.
    EXPECT_EQ(shell_.windowCalls(), (std::vector<std::string>{"show:main", "focus:main"}));

    // The JSON string decodes to "  $\mathbfit{x} \textle 1$ " and a newline. Tidying trims both
    // ends and turns \mathbfit into \mathbf and \textle into \le, while Raw below keeps the
    // response body untouched, doubled backslashes included.
    EXPECT_EQ(result.Text, "$\\mathbf{x} \\le 1$");
    EXPECT_EQ(result.Raw, R"({"results": "  $\\mathbfit{x} \\textle 1$ \n"})");
    EXPECT_EQ(readText(result.ImagePath), image);
    EXPECT_EQ(result.ImageDataURL, ClientService::imageDataURL(result.ImagePath));
    // These characters are the base64 of the PNG signature, so the URL carries the image's bytes
    // and not its path.
    EXPECT_TRUE(result.ImageDataURL.starts_with("data:image/png;base64,iVBORw0KGgo"));
    // The caller and the page must get the same result, compared in the form in which it is sent.
    EXPECT_EQ(toWire(result), toWire(ocrResult()));
    EXPECT_EQ(shell_.clipboard(), (std::vector<std::string>{result.Text}));
}

TEST_F(RecognitionWorkflowTest, TheAutomaticCopyTakesTheChosenFormAndTheRecordKeepsTheRecognisedText) {
    ASSERT_FALSE(service_->StartPix2Text().second);
    ASSERT_FALSE(service_->SetCopyForm("bracket"));
    offer(png(), "image/png");
    // The first answer is one display formula, so the bracket form swaps its $$ and inner newlines
    // for \[ and \]. Only the copy changes: Text and the event keep the recognised form in both
    // cases.
    const struct {
        const char* answer;
        const char* recognised;
        const char* copied;
    } cases[] = {
        {R"({"results": "$$\nx^2\n$$"})", "$$\nx^2\n$$", "\\[x^2\\]"},
        {R"({"results": "let $x$ be real"})", "let $x$ be real", "let $x$ be real"},  // mixed: as recognised
    };
    for (const auto& c : cases) {
        shell_.clear();
        answer(200, c.answer);
        auto [result, err] = service_->RecognizeClipboardImage();
        ASSERT_FALSE(err) << err->text();
        EXPECT_EQ(result.Text, c.recognised);
        EXPECT_EQ(ocrResult()["text"], c.recognised);
        EXPECT_EQ(shell_.clipboard(), (std::vector<std::string>{c.copied})) << c.answer;
    }
}

TEST_F(RecognitionWorkflowTest, AStoppedServiceIsStartedForTheClipboardsImage) {
    offer(png(), "image/png");
    answer(200, R"({"results": "y"})");
    auto [result, err] = service_->RecognizeClipboardImage();
    ASSERT_FALSE(err) << err->text();
    const Events t = timeline();
    // A running service adds one event between reading and recognising, five in all; starting it
    // adds two, hence six. The assertion is fatal because the next lines index into the list.
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(t[1], "服务 running 正在启动 Pix2Text 服务...");
    EXPECT_EQ(t[2], "服务 ready Pix2Text 服务已启动");
    EXPECT_EQ(result.Text, "y");
}

TEST_F(RecognitionWorkflowTest, WithoutAnImageOnlyTheErrorComesBackAndTheClipboardKeepsItsText) {
    offer("just text", "UTF8_STRING");
    auto [result, err] = service_->RecognizeClipboardImage();
    ASSERT_TRUE(err);
    EXPECT_NE(err->text().find("Clipboard does not contain an image."), std::string::npos) << err->text();
    // The error travels by four ways that must agree: the returned error, the result's Error
    // field, the event to the page and the status's LastError.
    EXPECT_EQ(result.Error, err->text());
    EXPECT_EQ(result.ImagePath, "");
    EXPECT_EQ(ocrResult()["error"], err->text());
    EXPECT_EQ(service_->GetStatus().LastError, err->text());
    EXPECT_TRUE(shell_.clipboard().empty());
    // Said at once: no service started for it (on a first run that would install Python first).
    EXPECT_EQ(timeline(), (Events{"公式识别 running 正在读取剪贴板图片...", "ocr:result"}));
    // Reads the real X clipboard back, since the shell's record alone could not show that the
    // user's text is still there.
    EXPECT_EQ(display_.run({"sh", "-c", "test \"$(xclip -selection clipboard -o)\" = 'just text'"}), 0);
}

TEST_F(RecognitionWorkflowTest, AnswersThatAreNotPlainSuccessesEndAsTheWorkflowSays) {
    ASSERT_FALSE(service_->StartPix2Text().second);
    offer(png(), "image/png");
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string error;  // empty: success
        std::string text;  // as the page receives it
    };
    // 10 << 20 is 10485760 characters, well under the 16777216-byte limit on a response, so it
    // must come through whole.
    std::string huge = "{\"results\": \"" + std::string(10 << 20, 'a') + "\"}";
    // A body that is not JSON is taken as the text itself. In the third case each of the two
    // invalid bytes becomes U+FFFD (EF BF BD), because the page's event is JSON and needs valid
    // UTF-8, while Raw keeps the original bytes.
    const Case cases[] = {
        {"white space only", 200, R"({"results": "  \n "})", "", ""},
        {"a service error", 500, "model crashed", "pix2text returned 500", ""},
        {"not UTF-8", 200, "\xff\xfe x^2", "", "\xEF\xBF\xBD\xEF\xBF\xBD x^2"},
        {"ten megabytes", 200, huge, "", std::string(10 << 20, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shell_.clear();
        answer(c.status, c.body);
        auto [result, err] = service_->RecognizeClipboardImage();
        EXPECT_EQ(ocrResult()["text"], c.text);
        // Holds for the failed case too: the body of a 500 answer stays in Raw, and the image
        // stays on disk, although Text is empty.
        EXPECT_EQ(result.Raw, c.body);
        EXPECT_TRUE(fs::exists(result.ImagePath));
        if (c.error.empty()) {
            ASSERT_FALSE(err) << err->text();
            EXPECT_EQ(timeline().back(), "公式识别 ready 识别结果已复制到剪贴板");
            // An empty text is a success but writes nothing, so it does not replace what the user
            // had on the clipboard.
            EXPECT_EQ(shell_.clipboard().size(), c.text.empty() ? 0u : 1u);
        } else {
            ASSERT_TRUE(err);
            EXPECT_TRUE(err->text().starts_with(c.error)) << err->text();
            EXPECT_TRUE(shell_.clipboard().empty());
            EXPECT_EQ(timeline().back(), "ocr:result");
        }
    }
}

TEST_F(RecognitionWorkflowTest, AFailedClipboardWriteIsSaidSoAndTheResultStillReachesThePage) {
    ASSERT_FALSE(service_->StartPix2Text().second);
    offer(png(), "image/png");
    answer(200, R"({"results": "x^2"})");
    shell_.clear();
    shell_.clipboardFailure = Error("剪贴板被占用");

    auto [result, err] = service_->RecognizeClipboardImage();
    // Recognition and copying are judged apart: a failed copy changes the closing message and adds
    // a log line, but it is not returned as an error.
    ASSERT_FALSE(err) << err->text();
    EXPECT_EQ(ocrResult()["text"], "x^2");
    EXPECT_EQ(timeline().back(), "公式识别 ready 识别完成，但结果未能复制到剪贴板: 剪贴板被占用");
    const auto logs = service_->GetLogs();
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const CommandLog& l) {
        return l.Scope == "公式识别" && l.Line == "写入剪贴板失败: 剪贴板被占用";
    }));
}

TEST_F(RecognitionWorkflowTest, AnAnswerPastItsBoundIsAnErrorNotKept) {
    ASSERT_FALSE(service_->StartPix2Text().second);
    offer(png(), "image/png");
    // Plain text in the fake's state (not hex): it reads that state on every request.
    p2t()["answer"] = {{"status", 200}, {"body", "{\"results\": \"" + std::string(17 << 20, 'a') + "\"}"}};
    saveState();
    auto [result, err] = service_->RecognizeClipboardImage();
    ASSERT_TRUE(err);
    EXPECT_NE(err->text().find("response body larger than 16777216 bytes"), std::string::npos) << err->text();
    // Nothing of the oversized body is handed on, not even a cut-off beginning, unlike the 500
    // answer whose body stays in Raw.
    EXPECT_EQ(result.Raw, "");
    EXPECT_EQ(result.Text, "");
    EXPECT_TRUE(shell_.clipboard().empty());
}

TEST_F(RecognitionWorkflowTest, AClipboardImagePastItsBoundIsRefusedWithoutBeingKept) {
    // Names the file that would show a request had been recorded. It is set before the start, so
    // its absence at the end covers the whole test.
    p2t()["record"] = file("request.json");
    saveState();
    ASSERT_FALSE(service_->StartPix2Text().second);
    std::string huge = png();
    // 64 MiB plus one byte, 67108865, the smallest size over the limit.
    huge.resize((64u << 20) + 1, 'p');
    offer(huge, "image/png");
    huge.clear();
    // clear() alone keeps the capacity; this asks for the 64 MiB back before the service reads its
    // own copy.
    huge.shrink_to_fit();

    auto [result, err] = service_->RecognizeClipboardImage();
    ASSERT_TRUE(err);
    EXPECT_NE(err->text().find("剪贴板图片大于 64 MiB，未识别"), std::string::npos) << err->text().substr(0, 200);
    EXPECT_EQ(result.ImagePath, "");
    EXPECT_FALSE(fs::exists(file("request.json"))) << "nothing may be sent";
    const fs::path folder = fs::path(appDataDir()) / "clipboard";
    // Counts the folder's entries. The iterator throws when the folder does not exist, so the test
    // also relies on it having been created.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 0) << "the refused image is kept";
}

// The region capture: the shell's answer (bytes, cancelled, failed) through the same recognition.
TEST_F(RecognitionWorkflowTest, ACapturedRegionIsSavedBesideClipboardImagesAndRecognisedTheSameWay) {
    ASSERT_FALSE(service_->StartPix2Text().second);
    const int64_t port = service_->GetStatus().Pix2TextPort;
    shell_.clear();
    const std::string image = png();
    // A queued answer has three forms: an optional with bytes is a finished capture, an empty
    // optional a cancelled one, and an Error a failed one. Nothing is offered on the X clipboard
    // here, so the image can only come from this queue.
    shell_.captureAnswers.push_back(std::optional<std::string>(image));
    answer(200, R"({"results": "$a^2$"})");

    auto [result, err] = service_->RecognizeScreenRegion();
    ASSERT_FALSE(err) << err->text();
    // Unlike the clipboard workflow, this one may return no result at all, so the pointer-like
    // value is checked before it is used.
    ASSERT_TRUE(result);
    EXPECT_EQ(timeline(), (Events{"公式识别 running 请拖动鼠标框选要识别的区域（Esc 取消）",
                                  fmt::format("服务 ready Pix2Text 服务运行中:{}", port), "公式识别 running 正在识别公式...",
                                  "ocr:result", "公式识别 ready 识别结果已复制到剪贴板"}));
    // The screen is frozen before the main window comes up over it.
    EXPECT_EQ(shell_.windowCalls(), (std::vector<std::string>{"capture", "show:main", "focus:main"}));
    const fs::path saved(result->ImagePath);
    EXPECT_EQ(saved.parent_path(), fs::path(root_) / "VellumoClient" / "clipboard");
    EXPECT_TRUE(saved.filename().string().starts_with("capture_")) << saved;
    EXPECT_EQ(saved.extension(), ".png");
    EXPECT_EQ(readText(saved), image);
    EXPECT_EQ(result->Text, "$a^2$");
    EXPECT_EQ(result->ImageDataURL, ClientService::imageDataURL(result->ImagePath));
    EXPECT_EQ(toWire(*result), toWire(ocrResult()));
    EXPECT_EQ(shell_.clipboard(), (std::vector<std::string>{"$a^2$"}));
}

TEST_F(RecognitionWorkflowTest, ACancelledCaptureLeavesNoFileNoResultAndTheServiceAlone) {
    shell_.captureAnswers.push_back(std::optional<std::string>());
    // Remembered first, to show that cancelling leaves the previous error text as it was, neither
    // set nor cleared.
    const std::string lastError = service_->GetStatus().LastError;

    auto [result, err] = service_->RecognizeScreenRegion();
    EXPECT_FALSE(err);
    // No result and no error together mean that the user cancelled; a failed capture returns both.
    EXPECT_FALSE(result);
    EXPECT_EQ(timeline(),
              (Events{"公式识别 running 请拖动鼠标框选要识别的区域（Esc 取消）", "公式识别 ready 已取消截图识别"}));
    EXPECT_EQ(shell_.windowCalls(), (std::vector<std::string>{"capture"}));
    const fs::path folder = fs::path(root_) / "VellumoClient" / "clipboard";
    // Either state is fine, as a cancelled capture need not have created the folder.
    EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
    EXPECT_EQ(service_->GetStatus().Pix2TextStatus, "Stopped");
    EXPECT_EQ(service_->GetStatus().LastError, lastError);
    EXPECT_TRUE(shell_.clipboard().empty());
}

TEST_F(RecognitionWorkflowTest, ACaptureThatCannotBeMadeEndsWithItsErrorLikeAMissingClipboardImage) {
    shell_.captureAnswers.push_back(Error("没有可用的截图服务"));
    auto [result, err] = service_->RecognizeScreenRegion();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "没有可用的截图服务");
    // A failure does return a result, with Error filled and ImagePath empty, so the page has
    // something to show. The main window is not raised for it.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Error, err->text());
    EXPECT_EQ(result->ImagePath, "");
    EXPECT_EQ(ocrResult()["error"], err->text());
    EXPECT_EQ(service_->GetStatus().LastError, err->text());
    EXPECT_EQ(timeline().back(), "ocr:result");
    EXPECT_EQ(shell_.windowCalls(), (std::vector<std::string>{"capture"}));
}

TEST_F(RecognitionWorkflowTest, ATriggerWhileACaptureIsOnTheScreenLeavesItAlone) {
    // This is an Error like that of a failed capture, and its text sets it apart: the second
    // trigger ends quietly after the prompt, without a closing event, result or LastError, since
    // the first capture is still under way.
    shell_.captureAnswers.push_back(Error(std::string(kCaptureBusyText)));
    auto [result, err] = service_->RecognizeScreenRegion();
    EXPECT_FALSE(err);
    EXPECT_FALSE(result);
    EXPECT_EQ(timeline(), (Events{"公式识别 running 请拖动鼠标框选要识别的区域（Esc 取消）"}));
    EXPECT_EQ(service_->GetStatus().LastError, "");
    EXPECT_EQ(shell_.windowCalls(), (std::vector<std::string>{"capture"}));
}

// Both hotkeys as start-up registers them: each press starts its own workflow.
TEST_F(RecognitionWorkflowTest, EachHotkeyStartsItsOwnRecognition) {
    ASSERT_FALSE(service_->ServiceStartup());
    EXPECT_EQ(service_->GetStatus().LastError, "");
    // An assertion inside a lambda returns from the lambda only, so a failed key press is reported
    // but the test runs on into the wait.
    const auto press = [&](const std::string& keys) {
        ASSERT_EQ(display_.run({"xdotool", "key", keys}), 0) << "xdotool key " << keys;
    };
    press("ctrl+alt+shift+m");
    // The press returns before the workflow is done, so the test waits for its closing event. No
    // capture answer is queued, and the shell then reports a cancelled capture.
    ASSERT_TRUE(eventually([&] { return !timeline().empty() && timeline().back() == "公式识别 ready 已取消截图识别"; },
                           std::chrono::seconds(20)))
        << "the capture started by Ctrl+Alt+Shift+M";
    EXPECT_EQ(shell_.windowCalls(), (std::vector<std::string>{"capture"}));
    EXPECT_TRUE(shell_.events("ocr:result").empty());

    // Cleared only after the first workflow has ended, so its events cannot be mistaken for those
    // of the second press.
    shell_.clear();
    offer("just text", "UTF8_STRING");
    press("ctrl+alt+m");
    ASSERT_TRUE(eventually([&] { return !shell_.events("ocr:result").empty(); }, std::chrono::seconds(60)))
        << "the clipboard recognition started by Ctrl+Alt+M";
    EXPECT_EQ(timeline().front(), "公式识别 running 正在读取剪贴板图片...");
    for (const std::string& call : shell_.windowCalls()) EXPECT_NE(call, "capture");
    service_->Shutdown();
}

TEST_F(RecognitionWorkflowTest, ACaptureHotkeyTakenElsewhereIsReportedAndTheClipboardHotkeyStillWorks) {
    // X lets one client at a time grab a key combination. Taking it before start-up makes the
    // service's own grab fail with BadAccess.
    auto other = RegisterGlobalHotkey(HotkeyKeys::CtrlAltShiftM, "someone else's", [] {});
    ASSERT_TRUE(other) << other.error().text();
    // A hotkey that cannot be registered does not fail the start-up; it is reported through
    // LastError only.
    ASSERT_FALSE(service_->ServiceStartup());
    EXPECT_TRUE(service_->GetStatus().LastError.starts_with("register hotkey Ctrl+Alt+Shift+M failed: BadAccess"))
        << service_->GetStatus().LastError;

    offer("just text", "UTF8_STRING");
    ASSERT_EQ(display_.run({"xdotool", "key", "ctrl+alt+m"}), 0);
    ASSERT_TRUE(eventually([&] { return !shell_.events("ocr:result").empty(); }, std::chrono::seconds(60)))
        << "the clipboard recognition started by Ctrl+Alt+M";
    service_->Shutdown();
    // Called last, so the combination stays taken throughout the test.
    other.value()();
}

// A result goes into the history on the writer's thread and the pages hear of it; every run, good
// or failed, leaves a line in the command log.
TEST_F(RecognitionWorkflowTest, ResultsAreKeptInTheHistoryAndEveryRunIsLogged) {
    HistoryOptions options;
    options.path = file("history.db");
    History history(std::move(options));
    service_->attachHistory(&history);
    ASSERT_FALSE(service_->StartPix2Text().second);
    // Picks the recognition's own log lines by how they begin, in log order, so the comparisons
    // below also catch missing or extra lines.
    const auto logged = [&](std::string_view prefix) {
        std::vector<std::string> lines;
        for (const auto& e : service_->GetLogs()) {
            if (e.Scope == "公式识别" && e.Line.starts_with(prefix)) lines.push_back(e.Line);
        }
        return lines;
    };

    offer(png(), "image/png");
    answer(200, R"({"results": "x^2 + 1"})");
    auto [result, err] = service_->RecognizeClipboardImage();
    ASSERT_FALSE(err) << err->text();
    // The record is written on another thread; without waiting for it, the query could run before
    // the row exists.
    history.flush();
    auto kept = service_->GetHistory("");
    ASSERT_TRUE(kept) << kept.error().text();
    ASSERT_EQ(kept.value().size(), 1u);
    EXPECT_EQ(kept.value()[0].Text, "x^2 + 1");
    EXPECT_EQ(kept.value()[0].Raw, R"({"results": "x^2 + 1"})");
    EXPECT_EQ(kept.value()[0].ImagePath, result.ImagePath);
    const auto added = shell_.events("history:added");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].payload, Json(kept.value()[0]));
    // "x^2 + 1" has 7 characters, spaces included.
    EXPECT_EQ(logged("识别完成"), (std::vector<std::string>{"识别完成: 7 个字符，图片 " + result.ImagePath}));

    answer(200, R"({"results": "  \n "})");
    ASSERT_FALSE(service_->RecognizeClipboardImage().second);
    answer(500, "model crashed");
    auto failed = service_->RecognizeClipboardImage();
    ASSERT_TRUE(failed.second);
    offer("just text", "UTF8_STRING");
    auto noImage = service_->RecognizeClipboardImage();
    ASSERT_TRUE(noImage.second);
    history.flush();
    EXPECT_EQ(service_->GetHistory("").value().size(), 1u);  // neither failures nor empty answers are kept
    // Exactly two lines: the run with only white space was a success and is not among the
    // failures.
    EXPECT_EQ(logged("识别失败"), (std::vector<std::string>{"识别失败: " + failed.second->text(),
                                                          "识别失败: " + noImage.second->text()}));
    // The history is local to this test and is destroyed at its end, while the service lives until
    // TearDown, so the pointer is taken away first.
    service_->attachHistory(nullptr);
}

// The history file is outside input: a restored or hostile one can name any file, and the desktop
// would run an executable it was asked to open. Only the client's own saved images are opened.
TEST_F(RecognitionWorkflowTest, OpeningAHistoryImageOpensOnlyTheClientsOwnImages) {
    auto own = clipboardDir();
    ASSERT_TRUE(own) << own.error().text();
    HistoryOptions options;
    options.path = file("history.db");
    options.ownImagesDir = own.value();
    History history(std::move(options));
    service_->attachHistory(&history);
    // One file meets both conditions, the folder and the extension. The second lies one folder up,
    // and the third is in the right folder but its last extension is .exe, with .png only in the
    // middle of the name.
    const fs::path mine = fs::path(own.value()) / "capture_17.png";
    const fs::path program = fs::path(own.value()).parent_path() / "tool.exe";
    const fs::path lookalike = fs::path(own.value()) / "clipboard_17.png.exe";
    for (const fs::path& p : {mine, program, lookalike}) {
        // All three files really exist, so a refusal cannot come from a missing file.
        std::ofstream(p) << "bytes";
        history.add({"t", p.filename().string(), "", p.string()});
    }
    history.flush();
    auto rows = service_->GetHistory("");
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows.value().size(), 3u);
    for (const auto& row : rows.value()) {
        // The caller passes only the row's ID, so the path to be opened comes from the history and
        // has to be checked there.
        const MaybeError err = service_->OpenHistoryImage(row.ID);
        // Rows are told apart by path, so the test does not depend on the order in which the
        // history returns them.
        if (row.ImagePath == mine.string()) {
            EXPECT_FALSE(err) << err->text();
        } else {
            ASSERT_TRUE(err) << row.ImagePath;
            EXPECT_EQ(err->text(), "只能打开本程序保存的图片: " + row.ImagePath);
        }
    }
    EXPECT_EQ(shell_.openedFiles(), std::vector<std::string>{mine.string()});
    service_->attachHistory(nullptr);
}

}  // namespace
}  // namespace vellumo::testing
