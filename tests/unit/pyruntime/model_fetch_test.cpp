// The model step below the service: reading the fetch script's lines, the presence check that runs
// no interpreter, and fetches and pack imports through the fake interpreter.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pyruntime/model_fetch.h"
#include "support/within.h"
#include "unit/p2t/p2t_fixture.h"

namespace vellumo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---------------------------------------------------------------- reading the script's lines

struct ReaderRun {
    // Lines passed to the log callback, without their scope.
    std::vector<std::string> log;
    // Reports passed to the progress callback; there can be more of them than progress lines in
    // the log.
    std::vector<ModelProgress> progress;
};

// Sends one whole fetch through the reader, with a line from the toolkit and a broken JSON line
// among the events. Those two are logged as they are, and the broken one after "done" does not
// undo the success.
TEST(ModelFetchReader, TurnsJsonLinesIntoWordsAndProgress) {
    ReaderRun run;
    // A clock moved by hand. The reader gets it through a lambda that refers to this variable, so
    // the log's time limit can be tested without waiting.
    SteadyClock::time_point now{};
    ModelFetchReader reader(
        "fetch", [&](std::string_view, std::string_view line) { run.log.emplace_back(line); },
        [&](const ModelProgress& p) { run.progress.push_back(p); }, [&] { return now; });
    const char* lines[] = {
        R"({"event":"source","url":"http://127.0.0.1:1/a"})",
        R"({"event":"sourceFailed","url":"http://127.0.0.1:1/a","reason":"404 Not Found"})",
        R"({"event":"source","url":"https://hub.example:8443/b"})",
        R"({"event":"plan","files":6,"bytes":10485760,"missingFiles":2,"missingBytes":3145728,"models":["mfd: x"]})",
        R"({"event":"progress","file":1,"files":2,"name":"r/m.onnx","doneBytes":1048576,"totalBytes":3145728,"bytesPerSecond":1048576})",
        R"({"event":"progress","file":2,"files":2,"name":"r/n.onnx","doneBytes":2097152,"totalBytes":3145728,"bytesPerSecond":0})",
        "Downloading layout model... (a line of the toolkit's own)",
        R"({"event":"done","files":6,"bytes":10485760})",
        R"({not json at all)",
    };
    for (std::size_t i = 0; i < std::size(lines); ++i) {
        if (i == 5) now += std::chrono::milliseconds(500);  // inside the log's 2 s: no second progress line
        reader.onLine(kModelScope, lines[i]);
    }
    // Nine lines in, eight out, as the second progress line comes too soon. A megabyte is 1048576
    // bytes here, so 10485760 shows as 10.0 MB. With 3 MB in total, 1 MB done and 1 MB per second,
    // 2 s are left.
    EXPECT_THAT(run.log, ElementsAre("下载源: http://127.0.0.1:1/a", "下载源不可用 http://127.0.0.1:1/a: 404 Not Found",
                                     "下载源: https://hub.example:8443/b", "模型文件 6 个，共 10.0 MB；需下载 2 个，3.0 MB",
                                     "第 1/2 个文件 r/m.onnx · 1.0 / 3.0 MB - 1.00 MB/s · 剩余 2s",
                                     "Downloading layout model... (a line of the toolkit's own)",
                                     "模型已就绪: 6 个文件，10.0 MB", "{not json at all"));
    // The time limit holds for the log only: both progress events reach the callback.
    ASSERT_EQ(run.progress.size(), 2u);
    // The source is the one announced last, cut down to host and port; the first one had already
    // failed.
    EXPECT_EQ(run.progress[0].source, "hub.example:8443");
    EXPECT_EQ(run.progress[0].secondsLeft, 2);
    EXPECT_EQ(run.progress[1].secondsLeft, -1) << "no speed yet: time left unknown";
    EXPECT_EQ(run.progress[1].phase, "fetch");
    EXPECT_TRUE(reader.done());
    EXPECT_FALSE(reader.failure());
}

// The reader collects the failed sources as they come and puts them into one message when "failed"
// arrives. A damaged record adds its own line at the end. Other reasons are passed on after a
// prefix that depends on the phase, fetch or import.
TEST(ModelFetchReader, FailureTextsNameEverySource) {
    struct Case {
        const char* name;
        std::string phase;
        std::vector<std::string> lines;
        std::string expected;
    } cases[] = {
        {"every source failed", "fetch",
         {R"({"event":"source","url":"https://m1"})", R"({"event":"sourceFailed","url":"https://m1","reason":"timed out"})",
          R"({"event":"source","url":"https://m2"})", R"({"event":"sourceFailed","url":"https://m2","reason":"503"})",
          R"({"event":"failed","reason":"all sources failed"})"},
         "Pix2Text 模型下载失败: 所有下载源均不可用\nhttps://m1: timed out\nhttps://m2: 503"},
        {"every source failed behind a damaged record", "fetch",
         {R"({"event":"recordDamaged","reason":"vellumo-models.json cannot be read: Expecting value"})",
          R"({"event":"source","url":"https://m1"})", R"({"event":"sourceFailed","url":"https://m1","reason":"timed out"})",
          R"({"event":"failed","reason":"all sources failed"})"},
         "Pix2Text 模型下载失败: 所有下载源均不可用\nhttps://m1: timed out\n"
         "本机的模型记录文件已损坏，无法确认已有的模型: vellumo-models.json cannot be read: Expecting value"},
        {"the plan failed", "fetch",
         {R"({"event":"failed","reason":"cannot learn the layout model"})"},
         "Pix2Text 模型下载失败: cannot learn the layout model"},
        {"a refused pack", "import",
         {R"({"event":"failed","reason":"unsafe member name: ../x"})"},
         "模型包导入失败: unsafe member name: ../x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both callbacks are null, which the reader has to accept; its state is still kept.
        ModelFetchReader reader(c.phase, nullptr, nullptr);
        for (const auto& line : c.lines) reader.onLine(kModelScope, line);
        // The failure is dereferenced on the next line, so it must be there before the test goes
        // on.
        ASSERT_TRUE(reader.failure());
        EXPECT_EQ(*reader.failure(), c.expected);
        EXPECT_FALSE(reader.done());
    }
}

// Scheme, user part, path and query are cut off and the port is kept. A text without a scheme
// comes back whole.
TEST(ModelFetchReader, HostOfAnAddress) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://hf-mirror.com", "hf-mirror.com"},
        {"https://huggingface.co/api/models", "huggingface.co"},
        {"http://user:pw@127.0.0.1:8080/x?y", "127.0.0.1:8080"},
        {"plain-host", "plain-host"},
    };
    for (const auto& [url, host] : cases) EXPECT_EQ(hostOf(url), host) << url;
}

// ---------------------------------------------------------------- the record beside the models

TEST(ModelFilesPresent, TrustsOnlyACompleteRecordInsideItsFolder) {
    struct Case {
        const char* name;
        std::string record;  // empty: no record file
        bool expected;
    } cases[] = {
        {"complete", R"({"version":1,"files":[{"path":"pix2text/a.onnx","size":3},{"path":"cnocr/b","size":0}]})", true},
        {"no record", "", false},
        {"damaged record", R"({"version":1,"files":[)", false},
        {"a file missing", R"({"version":1,"files":[{"path":"pix2text/a.onnx","size":3},{"path":"cnstd/c","size":1}]})", false},
        {"a wrong size", R"({"version":1,"files":[{"path":"pix2text/a.onnx","size":4}]})", false},
        {"a path leaving the folder", R"({"version":1,"files":[{"path":"../outside","size":3}]})", false},
        {"an absolute path", R"({"version":1,"files":[{"path":"/etc/hostname","size":3}]})", false},
        {"an empty list", R"({"version":1,"files":[]})", false},
        {"a folder listed", R"({"version":1,"files":[{"path":"pix2text","size":0}]})", false},
        // The fetch script's own rule for a record's paths: whatever it refuses is refused here too.
        {"a dot part", R"({"version":1,"files":[{"path":"pix2text/./a.onnx","size":3}]})", false},
        {"a doubled separator", R"({"version":1,"files":[{"path":"pix2text//a.onnx","size":3}]})", false},
        {"a backslash", R"({"version":1,"files":[{"path":"pix2text\\a.onnx","size":3}]})", false},
        {"a drive or stream colon", R"({"version":1,"files":[{"path":"pix2text/a.onnx:x","size":3}]})", false},
        {"the download library's notes", R"({"version":1,"files":[{"path":".Cache/a","size":3}]})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so no record or file from the case before can influence the
        // result.
        TempDir dir;
        const fs::path root = dir / "models";
        fs::create_directories(root / "pix2text");
        fs::create_directories(root / "cnocr");
        // Three bytes, the size the records give for this file, so in most refused cases the size
        // is not what is wrong.
        writeText(root / "pix2text" / "a.onnx", "abc");
        fs::create_directories(root / ".Cache");
        // This file and "outside" below exist with the size their records state. Their cases can
        // therefore fail only on the path, not because a file is missing.
        writeText(root / ".Cache" / "a", "abc");
        // A file of size 0 is valid when the record says so, which the complete case relies on.
        writeText(root / "cnocr" / "b", "");
        writeText(dir / "outside", "abc");
        if (!c.record.empty()) writeText(root / "vellumo-models.json", c.record);
        EXPECT_EQ(modelFilesPresent(root.string()), c.expected);
    }
}

// ---------------------------------------------------------------- fetches through the fake interpreter

class ModelFetchTest : public FakeRuntimeTest {
protected:
    // GoogleTest runs the constructor before SetUp, so the two sources are set by the time the
    // fixture's own set-up begins.
    ModelFetchTest() { sources_.modelSources = {"http://127.0.0.1:9/mirror", "http://127.0.0.1:9/hub"}; }

    // The script's path is the first argument of its calls, so its runs can be told from other
    // uses of the interpreter. The test for an empty list must come before the access to element
    // 0.
    int scriptRuns() const {
        int n = 0;
        for (const auto& argv : fake_->calls()) n += !argv.empty() && argv[0].ends_with("model_fetch.py");
        return n;
    }
    fs::path models() const { return fs::path(root_) / "VellumoClient" / "models"; }
    // Grows over all calls that use collect() and is not cleared between them, so back() is the
    // latest report.
    std::vector<ModelProgress> reports;
    // The returned function keeps a pointer to this fixture and is valid only while the test
    // object lives.
    ModelProgressFunc collect() {
        return [this](const ModelProgress& p) { reports.push_back(p); };
    }
};

// The presence check reads the disk on its own, which lets it answer before and after a fetch
// without an interpreter. A fetch that finds the models present relies on the same result and
// returns at once.
TEST_F(ModelFetchTest, FetchesOnceWithProgressThenFindsThemWithoutPython) {
    EXPECT_TRUE(runtime_->ModelStepEnabled());
    EXPECT_FALSE(runtime_->ModelsPresent());

    ASSERT_FALSE(runtime_->FetchModels({}, collect()));
    EXPECT_TRUE(runtime_->ModelsPresent());
    EXPECT_EQ(scriptRuns(), 1);
    // Must hold before back() is used below. The last report has to show all bytes done, or a
    // progress display would stop short of its end.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().doneBytes, reports.back().totalBytes);
    EXPECT_EQ(reports.back().files, 3);
    EXPECT_EQ(reports.back().source, "127.0.0.1:9");
    // The script ran from the data folder with the model homes of every Pix2Text process.
    const Json call = fake_->callRecords().back();
    // Each source is passed as its own "--source" pair, in the configured order, which is the
    // order in which they are tried.
    EXPECT_EQ(call["argv"], Json({(fs::path(root_) / "VellumoClient" / "scripts" / "model_fetch.py").string(), "fetch",
                                  "--source", "http://127.0.0.1:9/mirror", "--source", "http://127.0.0.1:9/hub"}));
    // The file that was run must have exactly the content that modelFetchScript() returns.
    EXPECT_EQ(readText(fs::path(root_) / "VellumoClient" / "scripts" / "model_fetch.py"), modelFetchScript());
    EXPECT_TRUE(contains(log_, "模型已就绪: 3 个文件"));

    // Present now: the next fetch and every presence check run nothing.
    fake_->clearCalls();
    // An early success is still a success: no error comes back, and the cleared call list stays
    // empty.
    EXPECT_FALSE(runtime_->FetchModels({}, collect()));
    EXPECT_TRUE(runtime_->ModelsPresent());
    EXPECT_TRUE(fake_->calls().empty());

    // A model file removed by hand: missing again.
    fs::remove(models() / "cnstd" / "1.2" / "ppocr" / "model.onnx");
    // The record still lists the removed file, so this result shows that the files themselves are
    // looked at, not just the record.
    EXPECT_FALSE(runtime_->ModelsPresent());
}

// Two kinds of failure: the script reports that its sources failed, or it breaks off without such
// a report. In the second case the message is made from the exit status and the output.
TEST_F(ModelFetchTest, FailuresSayWhatFailed) {
    struct Case {
        const char* name;
        Json models;
        std::string expectedStart;
    } cases[] = {
        {"every source failed",
         {{"fail_sources", {{"http://127.0.0.1:9/mirror", "404 Not Found"}, {"http://127.0.0.1:9/hub", "timed out after 15 s"}}}},
         "Pix2Text 模型下载失败: 所有下载源均不可用\nhttp://127.0.0.1:9/mirror: 404 Not Found\nhttp://127.0.0.1:9/hub: timed out after 15 s"},
        {"the script broke", {{"crash", "Traceback: ImportError: huggingface_hub"}},
         "Pix2Text 模型下载脚本出错: exit status 3\nTraceback: ImportError: huggingface_hub"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the whole model script of the fake, so no setting of the case before remains.
        state_["models"] = c.models;
        saveState();
        // A null progress function is allowed.
        const MaybeError err = runtime_->FetchModels({}, nullptr);
        ASSERT_TRUE(err);
        EXPECT_TRUE(err->text().starts_with(c.expectedStart)) << err->text();
        EXPECT_FALSE(runtime_->ModelsPresent());
        // No record may be left after a failure, because the presence check would otherwise have
        // something to go by.
        EXPECT_FALSE(fs::exists(models() / "vellumo-models.json"));
    }
    // The first source failing alone is no failure: the second serves.
    state_["models"] = {{"fail_sources", {{"http://127.0.0.1:9/mirror", "connection refused"}}}};
    saveState();
    // Success with one failed source: the failure shows up in the log, as checked below, and not
    // in the result.
    EXPECT_FALSE(runtime_->FetchModels({}, nullptr));
    EXPECT_TRUE(contains(log_, "下载源不可用 http://127.0.0.1:9/mirror: connection refused"));
    EXPECT_TRUE(runtime_->ModelsPresent());
}

TEST_F(ModelFetchTest, AStopEndsTheFetchAtOnce) {
    // A hundred steps of one second would take about 100 s. An end within the 10 s allowed below
    // can thus only come from the stop.
    state_["models"] = {{"steps", 100}, {"step_seconds", 1}};
    saveState();
    std::stop_source stop;
    // Atomic, because this thread reads it while the other may be writing. err is a plain variable
    // and may be read only after the join.
    std::atomic<bool> finished = false;
    MaybeError err;
    std::thread fetch([&] {
        err = runtime_->FetchModels(stop.get_token(), [&](const ModelProgress&) {});
        finished = true;
    });
    // The first progress line shows that the script is running, so the stop meets a fetch under
    // way and not one that is yet to begin.
    ASSERT_TRUE(within(std::chrono::seconds(30), [&] { return contains(log_, "第 1/3 个文件"); }))
        << "the fetch's first progress line";
    stop.request_stop();
    const bool ended = within(std::chrono::seconds(10), [&] { return finished.load(); });
    // If the stop had no effect, the join below could wait for the rest of the 100 s; the fake is
    // taken away first.
    if (!ended) fake_.reset();  // let nothing hang the suite
    fetch.join();
    ASSERT_TRUE(ended) << "the fetch ending after the stop";
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "模型下载已取消");
    EXPECT_FALSE(runtime_->ModelsPresent());
}

// Three bad packs come before a good one, on the same runtime. Each must be refused with its
// reason and leave the models absent; then the complete pack must still go in.
TEST_F(ModelFetchTest, PacksAreImportedWholeOrNotAtAll) {
    // Writes a small Python script and runs it with the real python3 to build the zip. Sizes are
    // strings because they are pasted into the script's source: "4096" becomes b'p' * 4096.
    const auto makeZip = [&](const std::string& name, const std::vector<std::pair<std::string, std::string>>& members) {
        const fs::path zip = fs::path(root_) / name;
        std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n";
        for (const auto& [member, size] : members)
            script += "z.writestr('" + member + "', b'p' * " + size + ")\n";
        script += "z.close()\n";
        writeText(fs::path(root_) / "mkzip.py", script);
        // The script file is overwritten by the next call, which is fine because each one is run
        // to its end here.
        EXPECT_EQ(std::system(("python3 " + (fs::path(root_) / "mkzip.py").string() + " " + zip.string()).c_str()), 0);
        return zip.string();
    };
    // Holds one of the three model files, so the error names the first absent folder, cnocr.
    const std::string incomplete = makeZip("incomplete.zip", {{"pix2text/1.1/mfd-1.5/model.onnx", "4096"}});
    const std::string unsafe = makeZip("unsafe.zip", {{"../evil", "1"}});
    const std::string whole = makeZip("whole.zip", {{"pix2text/1.1/mfd-1.5/model.onnx", "4096"},
                                                   {"cnocr/2.3/densenet_lite_136-gru/model.onnx", "2048"},
                                                   {"cnstd/1.2/ppocr/model.onnx", "1024"}});
    struct Case {
        const char* name;
        std::string pack;
        std::string expectedStart;
    } refused[] = {
        {"incomplete", incomplete, "模型包导入失败: incomplete pack, missing: cnocr/"},
        {"unsafe", unsafe, "模型包导入失败: unsafe member name: ../evil"},
        {"not a zip", (fs::path(root_) / "pids").string(), "模型包导入失败: not a zip file"},
    };
    // An empty file is enough for "not a zip". Its path is already in the table, so it has to
    // exist before the loop begins.
    writeText(fs::path(root_) / "pids", "");
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const MaybeError err = runtime_->ImportModelPack({}, c.pack, nullptr);
        ASSERT_TRUE(err);
        EXPECT_TRUE(err->text().starts_with(c.expectedStart)) << err->text();
        EXPECT_FALSE(runtime_->ModelsPresent());
    }
    ASSERT_FALSE(fs::exists(fs::path(root_) / "evil"));

    ASSERT_FALSE(runtime_->ImportModelPack({}, whole, collect()));
    EXPECT_TRUE(runtime_->ModelsPresent());
    // The refused imports were given no progress function, so the reports can only come from the
    // complete pack.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().phase, "import");
    // A pack comes from a file and not from a download source, so the field stays empty.
    EXPECT_EQ(reports.back().source, "");
    // The content is compared and not just the size: 1024 times "p", as makeZip wrote it.
    EXPECT_EQ(readText(models() / "cnstd" / "1.2" / "ppocr" / "model.onnx"), std::string(1024, 'p'));
}

}  // namespace
}  // namespace vellumo::testing
