// The single PDF conversion and the batch, on the fake runtime, as the pages and a quit see them.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

#include "app/bridge_methods.h"
#include "app/client_service.h"
#include "support/recording_shell.h"
#include "unit/p2t/p2t_fixture.h"

namespace vellumo::testing {
namespace {

// Converts PDFs singly and in batches through ClientService, with a fake predict command whose
// behaviour each test writes into p2t() and saves with saveState() before starting. Single
// conversions return when they are done, while a batch runs in the background, so tests poll its
// state and read the published events. The fake can record its arguments and calls in files, which
// shows what was run and, by their absence, what was not. Further tests cover quitting, resuming,
// page ranges, progress, opening results and dropped files.
class PdfWorkflowTest : public FakeRuntimeTest {
protected:
    void SetUp() override {
        FakeRuntimeTest::SetUp();
        service_ = std::make_unique<ClientService>(*runtime_, *runner_);
        service_->attachShell(&shell_);
        fs::create_directories(file("docs"));
    }
    void TearDown() override {
        // The service goes first because it was built from the runtime and runner that the base
        // fixture owns.
        service_.reset();
        FakeRuntimeTest::TearDown();
    }
    // The header alone is enough: the service looks at how the file starts, and the fake command
    // does the converting.
    std::string pdf(const std::string& name) {
        const std::string path = file("docs/" + name);
        writeText(path, "%PDF-1.4");
        return path;
    }
    std::vector<std::pair<std::string, std::string>> tasks(std::string_view kind) const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : shell_.events("task:update"))
            if (e.payload["kind"] == kind) out.emplace_back(e.payload["status"], e.payload["message"]);
        return out;
    }
    std::vector<Json> batchEvents() const {
        std::vector<Json> out;
        for (const auto& e : shell_.events("batch:update")) out.push_back(e.payload);
        return out;
    }
    BatchStatus waitForBatchEnd() {
        // The finish is published after the state changed: wait for its event too.
        EXPECT_TRUE(eventually(
            [&] {
                const auto sent = batchEvents();
                return !service_->GetBatchStatus().Running && !sent.empty() && !sent.back()["running"].get<bool>();
            },
            std::chrono::seconds(90)))
            << "the batch to end";
        // Read again after the wait, so the caller gets the final state and not one seen while
        // polling.
        return service_->GetBatchStatus();
    }
    static std::vector<std::string> statuses(const BatchStatus& b) {
        std::vector<std::string> out;
        for (const BatchItem& i : b.Items) out.push_back(i.Status);
        return out;
    }
    // Pids of running predict processes of this test's fake.
    std::vector<long> predictPids() const {
        std::vector<long> out;
        // On Linux each process has a folder in /proc named by its pid; names with anything but
        // digits are skipped.
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string cmd = readProcFile(entry.path() / "cmdline");
            // The test's own root folder in the command line leaves out predict processes of other
            // tests running at the same time. processRuns() then drops those that have already
            // ended.
            if (cmd.find("predict") != std::string::npos && cmd.find(root_) != std::string::npos &&
                processRuns(std::stol(name)))
                out.push_back(std::stol(name));
        }
        return out;
    }
    using Tasks = std::vector<std::pair<std::string, std::string>>;

    // Declared before service_, so it is destroyed after it; the service was given a pointer to
    // it.
    RecordingShell shell_;
    std::unique_ptr<ClientService> service_;
};

TEST_F(PdfWorkflowTest, AnEmptyPathFailsAtOnceAndSendsNothing) {
    auto [result, err] = service_->ConvertPDF("", "", "en");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "请选择 PDF 文件");
    EXPECT_EQ(result.Error, "请选择 PDF 文件");
    EXPECT_EQ(result.OutputDir, "");
    EXPECT_TRUE(shell_.events().empty());
    // A path refused up front is reported to the caller only and does not become the last error.
    EXPECT_EQ(service_->GetStatus().LastError, "");
}

TEST_F(PdfWorkflowTest, AConversionWritesTheTidiedCopyBesideThePdfAndRunsInTheAppDataFolder) {
    // args_file receives the arguments of a run, calls_file one JSON line for each run.
    p2t()["predict"] = {{"args_file", file("args.json")}, {"calls_file", file("calls.jsonl")}};
    saveState();
    const std::string input = pdf("a.b.c.pdf");
    const BridgeMethods bridge(*service_);
    // The blank second argument means no output folder was chosen, so the folder is placed beside
    // the PDF.
    const BridgeReply reply = bridge.call("ConvertPDF", Json::array({input, "  ", "ch_sim"}).dump());
    ASSERT_TRUE(reply.ok) << reply.resultJson;
    const Json result = Json::parse(reply.resultJson);
    // Only the last extension is cut: a.b.c.pdf gives the folder a.b.c and in it a.b.c.md.
    EXPECT_EQ(result["outputDir"], file("docs/a.b.c"));
    EXPECT_EQ(result["markdown"], file("docs/a.b.c/a.b.c.md"));
    EXPECT_EQ(result["error"], "");
    EXPECT_TRUE(fs::exists(file("docs/a.b.c/a.b.c.md")));
    EXPECT_EQ(Json::parse(readText(file("args.json"))),
              Json::array({"-l", "ch_sim", "--file-type", "pdf", "-i", input, "-o", file("docs/a.b.c"), "--log-level",
                           "INFO"}));
    // Parsing the whole file as one JSON value also shows that the command ran once; a second line
    // would make the parse fail.
    EXPECT_EQ(Json::parse(readText(file("calls.jsonl")))["cwd"], file("VellumoClient"));
    EXPECT_EQ(tasks("PDF 转换"), (Tasks{{"running", "正在转换 PDF..."}, {"ready", "PDF 转换完成"}}));
    EXPECT_EQ(tasks("运行环境").back(), (std::pair<std::string, std::string>{"ready", "运行环境已就绪"}));
}

TEST_F(PdfWorkflowTest, AFailingCommandIsTheErrorTheLastErrorAndTheResultsLog) {
    p2t()["predict"] = {{"exit_code", 2}, {"lines", {"Traceback", "RuntimeError: bad pdf"}}, {"markdown", nullptr}};
    saveState();
    auto [result, err] = service_->ConvertPDF(pdf("x.pdf"), "", "en");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->text().starts_with("p2t predict failed: exit status 2\nTraceback\nRuntimeError: bad pdf")) << err->text();
    EXPECT_EQ(result.Error, err->text());
    // The log holds the command's output alone, while the error puts the exit status in front of
    // it.
    EXPECT_EQ(result.Log, "Traceback\nRuntimeError: bad pdf\n");
    // The output folder is reported even though the conversion failed.
    EXPECT_EQ(result.OutputDir, file("docs/x"));
    // A command that ran and failed does set the last error, unlike an empty path.
    EXPECT_EQ(service_->GetStatus().LastError, err->text());
    EXPECT_EQ(tasks("PDF 转换"), (Tasks{{"running", "正在转换 PDF..."}, {"error", err->text()}}));
}

TEST_F(PdfWorkflowTest, ABatchGoesOnPastABadFileAndCountsEveryItem) {
    // The failure applies only to the input whose path contains bad.pdf; the others convert as
    // usual.
    p2t()["predict"] = {{"per_input", {{{"match", "bad.pdf"}, {"exit_code", 1}, {"lines", {"RuntimeError: bad pdf"}}}}}};
    saveState();
    const std::string a = pdf("a.pdf"), b = pdf("b c.pdf"), bad = pdf("bad.pdf"), c = pdf("c.pdf");
    // Five paths go in and four items come out: the blank one is dropped, and the spaces and tab
    // around the second are trimmed, so b becomes item 1.
    auto [accepted, err] = service_->StartBatchConvert({a, "   ", "  " + b + "\t", bad, c}, "", "en");
    ASSERT_FALSE(err) << err->text();
    EXPECT_TRUE(accepted.Running);
    EXPECT_EQ(accepted.Total, 4);
    EXPECT_EQ(accepted.Message, "等待开始...");
    EXPECT_EQ(accepted.Items[1].PDF, b);
    EXPECT_EQ(accepted.Items[1].Name, "b c.pdf");

    const BatchStatus done = waitForBatchEnd();
    EXPECT_EQ(statuses(done), (std::vector<std::string>{"done", "done", "error", "done"}));
    EXPECT_EQ(done.Message, "批量任务完成（成功 3 / 失败 1，共 4 个）");
    // Each item ends in exactly one of the three counters: 3 + 1 + 0 = 4.
    EXPECT_EQ(done.Done + done.Failed + done.Skipped, done.Total);
    EXPECT_TRUE(done.Items[2].Error.starts_with("p2t predict failed: exit status 1\n")) << done.Items[2].Error;
    EXPECT_EQ(done.Items[3].Markdown, file("docs/c/c.md"));

    // Every step was published, in order, the counters holding at each one.
    const auto sent = batchEvents();
    ASSERT_GE(sent.size(), 11u);  // accepted, checking, 4 x (start, end), finish
    EXPECT_EQ(sent.front()["message"], "等待开始...");
    EXPECT_EQ(sent[1]["message"], "正在检查运行环境...");
    EXPECT_EQ(sent[2]["message"], "(1/4) 正在转换 a.pdf");
    EXPECT_EQ(sent.back()["message"], "批量任务完成（成功 3 / 失败 1，共 4 个）");
    // Checked on every event, since a page shows the counters of each one as it arrives.
    for (const Json& s : sent) EXPECT_LE(s["done"].get<int>() + s["failed"].get<int>() + s["skipped"].get<int>(), 4);
    std::vector<std::string> logged;
    for (const auto& e : service_->GetLogs())
        if (e.Scope == "批量转换") logged.push_back(e.Line);
    // One line for each file started and one for the end; the accepted and checking messages are
    // published but not logged.
    EXPECT_EQ(logged, (std::vector<std::string>{"(1/4) 正在转换 a.pdf", "(2/4) 正在转换 b c.pdf", "(3/4) 正在转换 bad.pdf",
                                                "(4/4) 正在转换 c.pdf", "批量任务完成（成功 3 / 失败 1，共 4 个）"}));
    // No task updates and no last error from a batch.
    EXPECT_TRUE(tasks("PDF 转换").empty());
    EXPECT_EQ(service_->GetStatus().LastError, "");
}

TEST_F(PdfWorkflowTest, CancellingDuringTheSecondItemStopsItsCommandAndSkipsTheRest) {
    // The 60 s sleep is much longer than the steps up to the cancel, so the second item is still
    // running when it comes.
    p2t()["predict"] = {{"per_input", {{{"match", "slow"}, {"sleep", 60}}}}};
    saveState();
    std::vector<std::string> pdfs{pdf("one.pdf"), pdf("slow.pdf"), pdf("three.pdf"), pdf("four.pdf"), pdf("five.pdf")};
    ASSERT_FALSE(service_->StartBatchConvert(pdfs, "", "en").second);
    // Current counts from 0, so 1 is the second item. Both conditions are needed: a pid alone
    // could belong to the first file, and Current alone could move before the command is up.
    ASSERT_TRUE(eventually([&] { return !predictPids().empty() && service_->GetBatchStatus().Current == 1; }))
        << "the second item's command running";

    // A second batch is refused with the running one's state.
    auto [running, refused] = service_->StartBatchConvert({pdfs[0]}, "", "en");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text(), "已经有批量任务在运行");
    // The total of 5 is the running batch's; the refused request had a single file.
    EXPECT_EQ(running.Total, 5);

    // The call only asks for the stop. It returns at once with the interim message, and the items
    // get their final states afterwards.
    const BatchStatus asked = service_->CancelBatch();
    EXPECT_TRUE(asked.Canceled);
    EXPECT_EQ(asked.Message, "正在中断...");
    EXPECT_TRUE(eventually([&] { return predictPids().empty(); }, std::chrono::seconds(1))) << "predict gone within 1 s";

    const BatchStatus ended = waitForBatchEnd();
    EXPECT_EQ(statuses(ended), (std::vector<std::string>{"done", "canceled", "skipped", "skipped", "skipped"}));
    EXPECT_EQ(ended.Items[1].Error, "用户中断");
    // The cancelled item counts as skipped together with the three that never started, so 1 done
    // and 4 skipped make 5.
    EXPECT_EQ(ended.Skipped, 4);
    EXPECT_EQ(ended.Message, "批量任务已中断（完成 1 / 失败 0 / 跳过 4，共 5 个）");

    // With nothing running, a cancel changes nothing and sends the state again.
    const std::size_t before = batchEvents().size();
    const BatchStatus again = service_->CancelBatch();
    EXPECT_EQ(again.Message, ended.Message);
    // Exactly one more event, so a page that asked still gets an answer.
    EXPECT_EQ(batchEvents().size(), before + 1);
}

TEST_F(PdfWorkflowTest, QuittingDuringABatchOrAConversionLeavesNoCommandRunning) {
    // Every predict now sleeps for 60 s, so neither command can finish by itself before Quit().
    p2t()["predict"] = {{"sleep", 60}};
    saveState();
    std::vector<std::string> pdfs{pdf("one.pdf"), pdf("two.pdf")};
    ASSERT_FALSE(service_->StartBatchConvert(pdfs, "", "en").second);
    // ConvertPDF blocks until its command ends, so it gets a thread of its own beside the batch.
    auto single = std::async(std::launch::async, [&] { return service_->ConvertPDF(pdf("single.pdf"), "", "en"); });
    // One process from the batch and one from the single conversion; quitting any earlier would
    // leave one path untested.
    ASSERT_TRUE(eventually([&] { return predictPids().size() == 2; })) << "both commands running, seen "
                                                                       << predictPids().size();

    service_->Quit();
    EXPECT_TRUE(predictPids().empty());  // Quit waited for them
    // Read without polling: by the time Quit() returns, the batch must have reached its final
    // state.
    const BatchStatus ended = service_->GetBatchStatus();
    EXPECT_FALSE(ended.Running);
    EXPECT_EQ(statuses(ended), (std::vector<std::string>{"canceled", "skipped"}));
    EXPECT_EQ(ended.Message, "批量任务已中断（完成 0 / 失败 0 / 跳过 2，共 2 个）");
    // The call returns because its command was stopped, and reports that as a predict failure.
    auto [result, err] = single.get();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->text().starts_with("p2t predict failed: ")) << err->text();
}

TEST_F(PdfWorkflowTest, NoUsablePathIsRefusedWithoutAnEvent) {
    auto [state, err] = service_->StartBatchConvert({"", "  ", "\t"}, "", "en");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "请至少选择一个 PDF 文件");
    // The refused start hands back an untouched state, identical to a default one on the wire.
    EXPECT_EQ(toWire(state), toWire(BatchStatus{}));
    // The page must get an empty array here, not null.
    EXPECT_EQ(Json::parse(toWire(state))["items"], Json::array());
    EXPECT_TRUE(batchEvents().empty());
}

TEST_F(PdfWorkflowTest, BadPathsEachEndWithAClearErrorAndTheBatchGoesOn) {
    // The odd names test how the path is handed over: a leading dash could pass for an option,
    // while quotes and a line break would trip a command built as shell text.
    const std::string dashed = pdf("-x.pdf");
    const std::string quoted = pdf("it's “quoted” ’s.pdf");
    const std::string newline = pdf("two\nlines.pdf");
    fs::create_directories(file("docs/folder.pdf"));
    const std::string notPdf = file("docs/notes.txt");
    writeText(notPdf, "plain text");
    // Longer than a Linux file name may be, so no such file can be created. It has to end as an
    // ordinary missing file.
    const std::string longName = file("docs/" + std::string(10000, 'n') + ".pdf");
    p2t()["predict"] = {{"args_file", file("args.json")}, {"calls_file", file("calls.jsonl")}};
    saveState();

    ASSERT_FALSE(service_->StartBatchConvert({dashed, quoted, newline, longName, file("docs/folder.pdf"), notPdf}, "", "en").second);
    const BatchStatus ended = waitForBatchEnd();
    // All six ended as done or failed; none was skipped because of the one before it.
    EXPECT_EQ(ended.Done + ended.Failed, 6);
    EXPECT_EQ(ended.Items[0].Status, "done");
    EXPECT_EQ(ended.Items[0].Markdown, file("docs/-x/-x.md"));
    EXPECT_EQ(ended.Items[1].Status, "done");
    EXPECT_EQ(ended.Items[2].Status, "done");
    // Refused before anything ran for them, each with its own reason; the batch went on.
    EXPECT_EQ(ended.Items[3].Status, "error");
    // rfind with position 0 is a starts-with test. The message repeats the huge path, so only its
    // first 200 characters are printed on failure.
    EXPECT_EQ(ended.Items[3].Error.rfind("PDF 文件不存在", 0), 0u) << ended.Items[3].Error.substr(0, 200);
    EXPECT_EQ(ended.Items[4].Error, "这是一个文件夹，不是 PDF 文件：" + file("docs/folder.pdf"));
    EXPECT_EQ(ended.Items[5].Error, "不是 PDF 文件（文件开头不是 %PDF-）：" + notPdf);
    // Only the three PDFs ran, each getting its file after -i, never as an option of its own.
    std::istringstream calls(readText(file("calls.jsonl")));
    std::vector<std::string> inputs;
    // One line is one run even for the name with a line break, because JSON writes that break as
    // an escape.
    for (std::string line; std::getline(calls, line);) {
        const Json argv = Json::parse(line)["argv"];
        // The arguments are -l, en, --file-type, pdf, -i and the input, which puts -i at index 4
        // and the path at 5.
        EXPECT_EQ(argv[4], "-i");
        inputs.push_back(argv[5]);
    }
    EXPECT_EQ(inputs, (std::vector<std::string>{dashed, quoted, newline}));
}

TEST_F(PdfWorkflowTest, APathThatIsNoPdfIsRefusedAtOnceWithoutRunningAnything) {
    fs::create_directories(file("docs/folder.pdf"));
    // Three bytes, fewer than the five of the marker %PDF-, so the check must cope with a short
    // read.
    writeText(file("docs/short.pdf"), "%PD");
    // The marker is present but not at the start, which is not enough.
    writeText(file("docs/html.pdf"), "<html>%PDF-1.4");
    p2t()["predict"] = {{"calls_file", file("calls.jsonl")}};
    saveState();
    // The path of three spaces is not the empty path of the first test: it counts as a missing
    // file, and the error repeats it as given.
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {file("docs/missing.pdf"), "PDF 文件不存在：" + file("docs/missing.pdf")},
        {"   ", "PDF 文件不存在：   "},
        {file("docs/folder.pdf"), "这是一个文件夹，不是 PDF 文件：" + file("docs/folder.pdf")},
        {file("docs/short.pdf"), "不是 PDF 文件（文件开头不是 %PDF-）：" + file("docs/short.pdf")},
        {file("docs/html.pdf"), "不是 PDF 文件（文件开头不是 %PDF-）：" + file("docs/html.pdf")},
    };
    for (const auto& c : cases) {
        auto [result, err] = service_->ConvertPDF(c.path, "", "en");
        ASSERT_TRUE(err) << c.path;
        EXPECT_EQ(err->text(), c.error);
        EXPECT_EQ(result.Error, c.error);
        EXPECT_EQ(result.OutputDir, "");
    }
    // The fake would have created this file on its first run, so its absence shows that no command
    // was started.
    EXPECT_FALSE(fs::exists(file("calls.jsonl")));
    EXPECT_TRUE(shell_.events().empty());
}

TEST_F(PdfWorkflowTest, APageRangeReachesPredictZeroBasedAndABlankOneKeepsTheCommand) {
    p2t()["predict"] = {{"args_file", file("args.json")}, {"calls_file", file("calls.jsonl")}};
    saveState();
    const std::string input = pdf("paper.pdf");
    // The shell supplies the page count, which is what a range is checked against.
    shell_.pageCounts[input] = 5;
    const BridgeMethods bridge(*service_);
    // The command without a range, which both successful calls are compared with.
    const Json base = Json::array({"-l", "en", "--file-type", "pdf", "-i", input, "-o", file("docs/paper"), "--log-level", "INFO"});

    // Pages 2, 3 and 5 as a user counts them become 1, 2 and 4 in the JSON passed after
    // --rec-kwargs.
    ASSERT_TRUE(bridge.call("ConvertPDFPages", Json::array({input, "", "en", "2-3, 5"}).dump()).ok);
    Json ranged = base;
    ranged.push_back("--rec-kwargs");
    ranged.push_back(R"({"page_numbers":[1,2,4]})");
    EXPECT_EQ(Json::parse(readText(file("args.json"))), ranged);

    ASSERT_TRUE(bridge.call("ConvertPDFPages", Json::array({input, "", "en", "  "}).dump()).ok);
    // A blank range must add no argument at all, not an empty list of pages.
    EXPECT_EQ(Json::parse(readText(file("args.json"))), base);

    // Past the end or malformed: refused before anything runs.
    const auto runs = [&] {
        // One line per run, so the number of line breaks is the number of runs so far.
        const std::string text = readText(file("calls.jsonl"));
        return std::count(text.begin(), text.end(), '\n');
    };
    const auto before = runs();
    // In turn: a range ending past page 5, a page below 1, a range running backwards, and no
    // number at all.
    for (const char* pages : {"4-6", "0", "3-2", "a"}) {
        const BridgeReply r = bridge.call("ConvertPDFPages", Json::array({input, "", "en", pages}).dump());
        EXPECT_FALSE(r.ok) << pages;
    }
    // The message names the page that is out of range, 6, and the count of 5.
    EXPECT_EQ(Json::parse(bridge.call("ConvertPDFPages", Json::array({input, "", "en", "4-6"}).dump()).resultJson),
              "页码 6 超出了文件的页数（共 5 页）");
    EXPECT_EQ(runs(), before);
}

TEST_F(PdfWorkflowTest, TheOptionSkipsFilesWhoseMarkdownIsNewerThanThePdf) {
    p2t()["predict"] = {{"calls_file", file("calls.jsonl")}};
    saveState();
    const std::string a = pdf("a.pdf");
    const std::string b = pdf("b.pdf");
    const std::string c = pdf("c.pdf");
    const std::string stale = pdf("stale.pdf");
    // Markdown is put in place for three of the files; c has none and so must be converted.
    for (const char* name : {"a", "b", "stale"}) {
        fs::create_directories(file(std::string("docs/") + name));
        writeText(file(fmt::format("docs/{0}/{0}.md", name)), "# old");
    }
    // The times are set by hand, because files written right after one another could carry nearly
    // the same time and make the comparison a matter of luck.
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(file("docs/a/a.md"), now);
    fs::last_write_time(file("docs/b/b.md"), now);
    // These PDFs are an hour older than their Markdown, so both can be skipped.
    fs::last_write_time(a, now - std::chrono::hours(1));
    fs::last_write_time(b, now - std::chrono::hours(1));
    // Changed after its Markdown was written: converted again.
    fs::last_write_time(file("docs/stale/stale.md"), now - std::chrono::hours(1));
    fs::last_write_time(stale, now);

    ASSERT_FALSE(service_->StartBatchConvertSkippingConverted({a, b, c, stale}, "", "en").second);
    BatchStatus ended = waitForBatchEnd();
    EXPECT_EQ(statuses(ended), (std::vector<std::string>{"skipped", "skipped", "done", "done"}));
    EXPECT_EQ(ended.Skipped, 2);
    EXPECT_EQ(ended.Done, 2);
    // A skipped item still points to its existing Markdown, so the page can offer it.
    EXPECT_EQ(ended.Items[0].Markdown, file("docs/a/a.md"));
    // The message counts successes and failures only, so 2 and 0 stand beside a total of 4; the
    // two skipped files show in Skipped.
    EXPECT_EQ(ended.Message, "批量任务完成（成功 2 / 失败 0，共 4 个）");
    std::istringstream calls(readText(file("calls.jsonl")));
    std::vector<std::string> inputs;
    // Index 5 is the input path. Only the file without Markdown and the one changed later reached
    // the command, in batch order.
    for (std::string line; std::getline(calls, line);) inputs.push_back(Json::parse(line)["argv"][5]);
    EXPECT_EQ(inputs, (std::vector<std::string>{c, stale}));
    // Without the option every file runs.
    ASSERT_FALSE(service_->StartBatchConvert({a, b}, "", "en").second);
    ended = waitForBatchEnd();
    // The same two files that were skipped before are converted again here, although their
    // Markdown exists.
    EXPECT_EQ(statuses(ended), (std::vector<std::string>{"done", "done"}));
}

TEST_F(PdfWorkflowTest, ABatchCutShortByQuittingIsOfferedAgainAndAnEndedOneIsNot) {
    p2t()["predict"] = {{"per_input", {{{"match", "slow"}, {"sleep", 60}}}}};
    saveState();
    const std::vector<std::string> pdfs{pdf("one.pdf"), pdf("slow.pdf"), pdf("three.pdf")};
    // The output folder and language differ from the other tests' values, so it shows whether they
    // were stored with the batch.
    ASSERT_FALSE(service_->StartBatchConvert(pdfs, file("out"), "ch_sim").second);
    // Waits until the first file is finished and the slow one has begun, so there is something
    // both to leave out and to keep.
    ASSERT_TRUE(eventually([&] { return service_->GetBatchStatus().Current == 1; })) << "the second item to start";
    service_->Quit();
    waitForBatchEnd();

    // The next start of the program: a fresh service over the same app-data folder.
    service_.reset();
    service_ = std::make_unique<ClientService>(*runtime_, *runner_);
    service_->attachShell(&shell_);
    const auto offered = service_->GetInterruptedBatch();
    ASSERT_TRUE(offered);
    // The file that was cut off is offered again along with the one never started; the finished
    // first file is not.
    EXPECT_EQ(offered->PDFs, (std::vector<std::string>{pdfs[1], pdfs[2]}));
    EXPECT_EQ(offered->OutputRoot, file("out"));
    EXPECT_EQ(offered->Languages, "ch_sim");
    EXPECT_FALSE(offered->SkipConverted);
    // No scratch file may remain beside the stored batch.
    EXPECT_FALSE(fs::exists(batchResumePath() + ".tmp"));

    service_->DiscardInterruptedBatch();
    EXPECT_FALSE(service_->GetInterruptedBatch());
    // Discarding deletes the file too, so the offer cannot come back at a later start.
    EXPECT_FALSE(fs::exists(batchResumePath()));
}

TEST_F(PdfWorkflowTest, AnInterruptedBatchFileThatIsDamagedIsIgnoredWithALogLine) {
    // In turn: JSON cut short, an array instead of an object, a path that is a number, and an
    // object lacking languages and skipConverted.
    for (const char* text : {"{\"pdfs\": [\"a.pdf\"", "[]", R"({"pdfs": [1], "outputRoot": "", "languages": "", "skipConverted": false})",
                             R"({"pdfs": ["a.pdf"], "outputRoot": ""})"}) {
        writeText(batchResumePath(), text);
        // A new service for each text, so the single log line counted below comes from this one.
        ClientService fresh(*runtime_, *runner_);
        EXPECT_FALSE(fresh.GetInterruptedBatch()) << text;
        const auto logs = fresh.GetLogs();
        ASSERT_EQ(logs.size(), 1u) << text;
        EXPECT_EQ(logs[0].Scope, "批量转换");
        EXPECT_NE(logs[0].Line.find("已损坏"), std::string::npos) << logs[0].Line;
    }
}

TEST_F(PdfWorkflowTest, BatchProgressCountsPagesAndTheSecondRunHasAnEstimate) {
    const std::string a = pdf("a.pdf");
    const std::string b = pdf("b.pdf");
    // The page counts add up to 7, the total that the progress events must start with and reach.
    shell_.pageCounts[a] = 3;
    shell_.pageCounts[b] = 4;
    const auto progress = [&] {
        std::vector<Json> out;
        for (const auto& e : shell_.events("pdf:progress")) out.push_back(e.payload);
        return out;
    };
    ASSERT_FALSE(service_->StartBatchConvert({a, b}, "", "en").second);
    waitForBatchEnd();
    std::vector<Json> sent = progress();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front()["pagesTotal"], 7);
    EXPECT_EQ(sent.front()["pagesDone"], 0);
    EXPECT_EQ(sent.back()["pagesDone"], 7);
    EXPECT_EQ(sent.back()["running"], false);
    // An estimate of 0 stands for none: the time per page is known only after a conversion has
    // been measured.
    EXPECT_EQ(sent.front()["estimatedEndAt"], 0) << "no conversion measured yet";

    // Cleared so that front() below is the first event of the second run.
    shell_.clear();
    ASSERT_FALSE(service_->StartBatchConvert({a, b}, "", "en").second);
    waitForBatchEnd();
    sent = progress();
    ASSERT_FALSE(sent.empty());
    // The first run's timing is used from the very first event, before any file of this batch is
    // done.
    EXPECT_GT(sent.front()["secondsPerPage"].get<double>(), 0);
    EXPECT_GT(sent.front()["estimatedEndAt"].get<int64_t>(), sent.front()["startedAt"].get<int64_t>());
}

// The speed file is outside input: absurd samples give a bounded estimate, never an overflow.
TEST_F(PdfWorkflowTest, AbsurdSpeedSamplesGiveABoundedEstimate) {
    const std::string a = pdf("a.pdf");
    shell_.pageCounts[a] = 5;
    // The first sample claims 1e300 seconds for one page. In the second, 1e10 divided by 1e-300 is
    // 1e310, more than a double can hold, so a plain division gives infinity.
    for (const char* samples : {R"([{"pages": 1, "seconds": 1e300}])", R"([{"pages": 1e-300, "seconds": 1e10}])"}) {
        SCOPED_TRACE(samples);
        writeText(conversionSpeedPath(), std::string(R"({"samples": )") + samples + "}");
        // Leaves only this sample's events, so the first one carries the estimate made from it.
        shell_.clear();
        ASSERT_FALSE(service_->ConvertPDF(a, "", "en").second);
        const auto sent = shell_.events("pdf:progress");
        ASSERT_FALSE(sent.empty());
        const Json& first = sent.front().payload;
        const int64_t started = first["startedAt"].get<int64_t>();
        EXPECT_GT(first["estimatedEndAt"].get<int64_t>(), started);
        // Times are in milliseconds. The limit allows an hour for each of the 5 pages and a minute
        // on top: 18,000,000 + 60,000.
        EXPECT_LE(first["estimatedEndAt"].get<int64_t>(), started + 5 * 3600 * 1000 + 60'000);
    }
}

TEST_F(PdfWorkflowTest, OnlyWhatAConversionWroteIsOpened) {
    const std::string input = pdf("a.pdf");
    auto [result, err] = service_->ConvertPDF(input, "", "en");
    ASSERT_FALSE(err);
    // Both calls return an error or nothing, so false means the file or folder was opened.
    EXPECT_FALSE(service_->OpenMarkdown(result.Markdown));
    EXPECT_FALSE(service_->OpenOutputFolder(result.OutputDir));
    EXPECT_EQ(shell_.openedFiles(), (std::vector<std::string>{result.Markdown, result.OutputDir}));
    // Anything else, a program above all, is refused.
    const std::string other = file("docs/run.sh");
    writeText(other, "#!/bin/sh\n");
    EXPECT_TRUE(service_->OpenMarkdown(other));
    // Holding the output folder is not enough: the parent was not written by a conversion and is
    // refused.
    EXPECT_TRUE(service_->OpenOutputFolder(file("docs")));
    EXPECT_TRUE(service_->OpenMarkdown(input));
    // Still the two from before, so the refused paths did not reach the shell.
    EXPECT_EQ(shell_.openedFiles().size(), 2u);
}

TEST_F(PdfWorkflowTest, DroppedFilesReachThePageAsPdfsWithWhatWasLeftOut) {
    const std::string a = pdf("a.pdf");
    fs::create_directories(file("drop/inner"));
    // The capital extension must count as a PDF as well.
    writeText(file("drop/z.PDF"), "%PDF-1.4");
    writeText(file("drop/b.pdf"), "%PDF-1.4");
    writeText(file("drop/notes.txt"), "x");
    // One level further down: a dropped folder gives only the PDFs directly in it, so this one
    // must not appear.
    writeText(file("drop/inner/deep.pdf"), "%PDF-1.4");
    const std::string txt = file("drop/notes.txt");
    // Files from a folder come sorted by name, after what was dropped before it. A text file
    // inside a folder is passed over silently, but one dropped by itself is counted in the
    // refusal. The batch view takes all PDFs; the main view keeps the first and says so.
    const struct {
        std::string view;
        std::vector<std::string> paths;
        Json pdfs;
        std::string refused;
    } cases[] = {
        {"batch", {a, file("drop")}, {a, file("drop/b.pdf"), file("drop/z.PDF")}, ""},
        {"batch", {txt, a}, {a}, "只能拖入 PDF 文件，已忽略 1 项"},
        {"batch", {txt}, Json::array(), "只能拖入 PDF 文件"},
        {"main", {file("drop")}, {file("drop/b.pdf")}, "一次只转换一个 PDF，已选第一个；多个文件请用「批量转换」"},
        {"main", {a}, {a}, ""},
    };
    for (const auto& c : cases) {
        // Emptied for each case, because exactly one event is expected per drop, even when no PDF
        // is left.
        shell_.clear();
        service_->filesDropped(c.view, c.paths);
        const auto sent = shell_.events("files:dropped");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].payload, (Json{{"view", c.view}, {"pdfs", c.pdfs}, {"refused", c.refused}}));
    }
}

// With the model step on: the batch fetches missing models before its first file, in its message.
class BatchModelStepTest : public PdfWorkflowTest {
protected:
    // Set in the constructor, so it is in place before the inherited SetUp() runs.
    BatchModelStepTest() { sources_.modelSources = {"http://127.0.0.1:9/hub"}; }
};

TEST_F(BatchModelStepTest, FetchesBeforeTheFirstFileAndAnInterruptionSkipsTheFiles) {
    std::vector<std::string> pdfs{pdf("one.pdf"), pdf("two.pdf")};
    ASSERT_FALSE(service_->StartBatchConvert(pdfs, "", "en").second);
    const BatchStatus done = waitForBatchEnd();
    EXPECT_EQ(statuses(done), (std::vector<std::string>{"done", "done"}));
    const auto sent = batchEvents();
    ASSERT_GE(sent.size(), 4u);
    // Event 0 is the accepted batch. The fetch has to sit between the runtime check and the first
    // file.
    EXPECT_EQ(sent[1]["message"], "正在检查运行环境...");
    EXPECT_EQ(sent[2]["message"], "正在下载 Pix2Text 模型（首次较慢，详见命令日志）...");
    EXPECT_EQ(sent[3]["message"], "(1/2) 正在转换 one.pdf");
    EXPECT_TRUE(runtime_->ModelsPresent());

    // A fetch that is interrupted: the files were never tried, so they are skipped, not failed.
    fs::remove_all(file("VellumoClient/models"));
    // A hundred steps of one second each keep the fetch going long enough for the cancel to land
    // in the middle of it.
    state_["models"] = {{"steps", 100}, {"step_seconds", 1}};
    saveState();
    ASSERT_FALSE(service_->StartBatchConvert(pdfs, "", "en").second);
    // Cancelling before this message shows would interrupt the runtime check instead of the fetch.
    ASSERT_TRUE(eventually([&] { return service_->GetBatchStatus().Message.starts_with("正在下载 Pix2Text 模型"); }))
        << "the batch fetching its models";
    service_->CancelBatch();
    const BatchStatus interrupted = waitForBatchEnd();
    // Even the first file is skipped and not canceled, since that state belongs to an item whose
    // own command was stopped.
    EXPECT_EQ(statuses(interrupted), (std::vector<std::string>{"skipped", "skipped"}));
    EXPECT_EQ(interrupted.Failed, 0);
    EXPECT_EQ(interrupted.Message, "批量任务已中断（完成 0 / 失败 0 / 跳过 2，共 2 个）");
}

}  // namespace
}  // namespace vellumo::testing
