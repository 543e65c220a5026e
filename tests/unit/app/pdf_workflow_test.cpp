// The single PDF conversion and the batch, on the fake runtime, as the pages and a quit see them.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#include "app/bridge_methods.h"
#include "app/client_service.h"
#include "support/recording_shell.h"
#include "unit/p2t/p2t_fixture.h"

namespace vellumo::testing {
namespace {

// A /proc file; empty when the process ended while it was read (the streams throw there).
std::string procFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

class PdfWorkflowTest : public FakeRuntimeTest {
protected:
    void SetUp() override {
        FakeRuntimeTest::SetUp();
        service_ = std::make_unique<ClientService>(*runtime_, *runner_);
        service_->attachShell(&shell_);
        fs::create_directories(file("docs"));
    }
    void TearDown() override {
        service_.reset();
        FakeRuntimeTest::TearDown();
    }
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
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string cmd = procFile(entry.path() / "cmdline");
            if (cmd.find("predict") != std::string::npos && cmd.find(root_) != std::string::npos &&
                processRuns(std::stol(name)))
                out.push_back(std::stol(name));
        }
        return out;
    }
    using Tasks = std::vector<std::pair<std::string, std::string>>;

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
    EXPECT_EQ(service_->GetStatus().LastError, "");
}

TEST_F(PdfWorkflowTest, AConversionWritesTheTidiedCopyBesideThePdfAndRunsInTheAppDataFolder) {
    p2t()["predict"] = {{"args_file", file("args.json")}, {"calls_file", file("calls.jsonl")}};
    saveState();
    const std::string input = pdf("a.b.c.pdf");
    const BridgeMethods bridge(*service_);
    const BridgeReply reply = bridge.call("ConvertPDF", Json::array({input, "  ", "ch_sim"}).dump());
    ASSERT_TRUE(reply.ok) << reply.resultJson;
    const Json result = Json::parse(reply.resultJson);
    EXPECT_EQ(result["outputDir"], file("docs/a.b.c"));
    EXPECT_EQ(result["markdown"], file("docs/a.b.c/a.b.c.md"));
    EXPECT_EQ(result["error"], "");
    EXPECT_TRUE(fs::exists(file("docs/a.b.c/a.b.c.md")));
    EXPECT_EQ(Json::parse(readText(file("args.json"))),
              Json::array({"-l", "ch_sim", "--file-type", "pdf", "-i", input, "-o", file("docs/a.b.c"), "--log-level",
                           "INFO"}));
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
    EXPECT_EQ(result.Log, "Traceback\nRuntimeError: bad pdf\n");
    EXPECT_EQ(result.OutputDir, file("docs/x"));
    EXPECT_EQ(service_->GetStatus().LastError, err->text());
    EXPECT_EQ(tasks("PDF 转换"), (Tasks{{"running", "正在转换 PDF..."}, {"error", err->text()}}));
}

TEST_F(PdfWorkflowTest, ABatchGoesOnPastABadFileAndCountsEveryItem) {
    p2t()["predict"] = {{"per_input", {{{"match", "bad.pdf"}, {"exit_code", 1}, {"lines", {"RuntimeError: bad pdf"}}}}}};
    saveState();
    const std::string a = pdf("a.pdf"), b = pdf("b c.pdf"), bad = pdf("bad.pdf"), c = pdf("c.pdf");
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
    for (const Json& s : sent) EXPECT_LE(s["done"].get<int>() + s["failed"].get<int>() + s["skipped"].get<int>(), 4);
    std::vector<std::string> logged;
    for (const auto& e : service_->GetLogs())
        if (e.Scope == "批量转换") logged.push_back(e.Line);
    EXPECT_EQ(logged, (std::vector<std::string>{"(1/4) 正在转换 a.pdf", "(2/4) 正在转换 b c.pdf", "(3/4) 正在转换 bad.pdf",
                                                "(4/4) 正在转换 c.pdf", "批量任务完成（成功 3 / 失败 1，共 4 个）"}));
    // No task updates and no last error from a batch.
    EXPECT_TRUE(tasks("PDF 转换").empty());
    EXPECT_EQ(service_->GetStatus().LastError, "");
}

TEST_F(PdfWorkflowTest, CancellingDuringTheSecondItemStopsItsCommandAndSkipsTheRest) {
    p2t()["predict"] = {{"per_input", {{{"match", "slow"}, {"sleep", 60}}}}};
    saveState();
    std::vector<std::string> pdfs{pdf("one.pdf"), pdf("slow.pdf"), pdf("three.pdf"), pdf("four.pdf"), pdf("five.pdf")};
    ASSERT_FALSE(service_->StartBatchConvert(pdfs, "", "en").second);
    ASSERT_TRUE(eventually([&] { return !predictPids().empty() && service_->GetBatchStatus().Current == 1; }))
        << "the second item's command running";

    // A second batch is refused with the running one's state.
    auto [running, refused] = service_->StartBatchConvert({pdfs[0]}, "", "en");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text(), "已经有批量任务在运行");
    EXPECT_EQ(running.Total, 5);

    const BatchStatus asked = service_->CancelBatch();
    EXPECT_TRUE(asked.Canceled);
    EXPECT_EQ(asked.Message, "正在中断...");
    EXPECT_TRUE(eventually([&] { return predictPids().empty(); }, std::chrono::seconds(1))) << "predict gone within 1 s";

    const BatchStatus ended = waitForBatchEnd();
    EXPECT_EQ(statuses(ended), (std::vector<std::string>{"done", "canceled", "skipped", "skipped", "skipped"}));
    EXPECT_EQ(ended.Items[1].Error, "用户中断");
    EXPECT_EQ(ended.Skipped, 4);
    EXPECT_EQ(ended.Message, "批量任务已中断（完成 1 / 失败 0 / 跳过 4，共 5 个）");

    // With nothing running, a cancel changes nothing and sends the state again.
    const std::size_t before = batchEvents().size();
    const BatchStatus again = service_->CancelBatch();
    EXPECT_EQ(again.Message, ended.Message);
    EXPECT_EQ(batchEvents().size(), before + 1);
}

TEST_F(PdfWorkflowTest, QuittingDuringABatchOrAConversionLeavesNoCommandRunning) {
    p2t()["predict"] = {{"sleep", 60}};
    saveState();
    std::vector<std::string> pdfs{pdf("one.pdf"), pdf("two.pdf")};
    ASSERT_FALSE(service_->StartBatchConvert(pdfs, "", "en").second);
    auto single = std::async(std::launch::async, [&] { return service_->ConvertPDF(pdf("single.pdf"), "", "en"); });
    ASSERT_TRUE(eventually([&] { return predictPids().size() == 2; })) << "both commands running, seen "
                                                                       << predictPids().size();

    service_->Quit();
    EXPECT_TRUE(predictPids().empty());  // Quit waited for them
    const BatchStatus ended = service_->GetBatchStatus();
    EXPECT_FALSE(ended.Running);
    EXPECT_EQ(statuses(ended), (std::vector<std::string>{"canceled", "skipped"}));
    EXPECT_EQ(ended.Message, "批量任务已中断（完成 0 / 失败 0 / 跳过 2，共 2 个）");
    auto [result, err] = single.get();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->text().starts_with("p2t predict failed: ")) << err->text();
}

TEST_F(PdfWorkflowTest, NoUsablePathIsRefusedWithoutAnEvent) {
    auto [state, err] = service_->StartBatchConvert({"", "  ", "\t"}, "", "en");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "请至少选择一个 PDF 文件");
    EXPECT_EQ(toWire(state), toWire(BatchStatus{}));
    EXPECT_EQ(Json::parse(toWire(state))["items"], Json::array());
    EXPECT_TRUE(batchEvents().empty());
}

TEST_F(PdfWorkflowTest, BadPathsEachEndWithAClearErrorAndTheBatchGoesOn) {
    const std::string dashed = pdf("-x.pdf");
    const std::string quoted = pdf("it's “quoted” ’s.pdf");
    const std::string newline = pdf("two\nlines.pdf");
    fs::create_directories(file("docs/folder.pdf"));
    const std::string notPdf = file("docs/notes.txt");
    writeText(notPdf, "plain text");
    const std::string longName = file("docs/" + std::string(10000, 'n') + ".pdf");
    p2t()["predict"] = {{"args_file", file("args.json")}};
    saveState();

    ASSERT_FALSE(service_->StartBatchConvert({dashed, quoted, newline, longName, file("docs/folder.pdf"), notPdf}, "", "en").second);
    const BatchStatus ended = waitForBatchEnd();
    EXPECT_EQ(ended.Done + ended.Failed, 6);
    EXPECT_EQ(ended.Items[0].Status, "done");
    EXPECT_EQ(ended.Items[0].Markdown, file("docs/-x/-x.md"));
    EXPECT_EQ(ended.Items[1].Status, "done");
    EXPECT_EQ(ended.Items[2].Status, "done");
    // A name no file system takes: an error naming the folder it could not make.
    EXPECT_EQ(ended.Items[3].Status, "error");
    EXPECT_NE(ended.Items[3].Error.find("mkdir"), std::string::npos) << ended.Items[3].Error.substr(0, 200);
    // The last predict got the file after -i, never as an option of its own.
    const Json args = Json::parse(readText(file("args.json")));
    EXPECT_EQ(args[5], notPdf);
    EXPECT_EQ(args[4], "-i");
}

}  // namespace
}  // namespace vellumo::testing
