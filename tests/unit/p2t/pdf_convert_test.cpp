// PDF conversion through the fake Pix2Text command line.

#include <future>
#include <stop_token>

#include <gtest/gtest.h>

#include "p2t_fixture.h"

namespace vellumo::testing {
namespace {

// Runs PDF conversions through the runner and checks the returned Conversion against the files on
// disk, the captured log and the arguments the fake command recorded. A test shapes the fake's
// behaviour by editing the predict object in the JSON state. Such an edit takes effect only once
// saveState() has written it, so the save has to come before the conversion. Tests that edit
// nothing run with the fake's default output.
class ConvertTest : public FakeRuntimeTest {
protected:
    // The base SetUp saves a state without predict, so it is extended and saved again here. Tests
    // then set single members, since assigning a whole new predict object would drop args_file and
    // predictArgs() would have nothing to read.
    void SetUp() override {
        FakeRuntimeTest::SetUp();
        p2t()["predict"] = {{"args_file", file("predict_args.json")}};
        saveState();
        fs::create_directories(file("docs"));
    }
    // Writes just a PDF header and returns the full path. Calling it twice with one name simply
    // overwrites the file. The docs folder must exist already, because writeText does not report a
    // failed open.
    std::string pdf(std::string_view name) {
        const std::string path = (fs::path(file("docs")) / name).string();
        writeText(path, "%PDF-1.4");
        return path;
    }
    // Holds the arguments of the latest run only. Index 1 is the languages, 5 the input and 7 the
    // output folder. Parsing throws if no run has written the file.
    nlohmann::json predictArgs() { return nlohmann::json::parse(readText(file("predict_args.json"))); }
};

TEST_F(ConvertTest, WritesATidiedCopyNamedAfterThePdf) {
    p2t()["predict"]["markdown"] = "# T\n\n$\\mathbfit{v} \\textle \\tiny 1$\n";
    saveState();
    const std::string input = pdf("paper.v2.pdf");

    // With an empty output root the folder is made beside the PDF. Only the last extension goes,
    // so paper.v2.pdf gives paper.v2.
    const Conversion c = runner_->ConvertPDF(input, "", " en ");
    ASSERT_FALSE(c.error) << c.error->text();
    const std::string dir = file("docs/paper.v2");
    EXPECT_EQ(c.outputDir, dir);
    EXPECT_EQ(c.markdown, dir + "/paper.v2.md");
    // Removing \tiny leaves the spaces on both sides of it, hence the two spaces before the 1.
    EXPECT_EQ(readText(c.markdown), "# T\n\n$\\mathbf{v} \\le  1$\n");
    EXPECT_EQ(readText(dir + "/output.md"), "# T\n\n$\\mathbfit{v} \\textle \\tiny 1$\n") << "left in place";
    EXPECT_NE(c.log.find("predict started\n"), std::string::npos);
    EXPECT_FALSE(c.error);

    // predict's own arguments (after "-m pix2text.cli predict"), languages normalised
    EXPECT_EQ(predictArgs(), nlohmann::json({"-l", "en", "--file-type", "pdf", "-i", input, "-o", dir,
                                             "--log-level", "INFO"}));
    EXPECT_TRUE(contains(log_, "\"pix2text.cli\" \"predict\""));
}

TEST_F(ConvertTest, OutputFolderFollowsTheOutputRootAndTheName) {
    struct Case {
        std::string pdfName;
        std::string root;  // relative to the test folder; "" = empty root
        // Passes root as it stands: file("   ") would prepend the test folder, and the result
        // would no longer be blank.
        bool blankRoot;
        std::string expectedDir;
    } cases[] = {
        {"README", "out", false, "out/README"},
        {"a.b.c.pdf", "   ", true, "docs/a.b.c"},
        {"scan.pdf", "out", false, "out/scan"},
        {"scan.pdf", "out dir ", false, "out dir /scan"},  // used as given when not blank
    };
    for (const auto& c : cases) {
        const std::string input = pdf(c.pdfName);
        const std::string root = c.blankRoot ? c.root : file(c.root);
        const Conversion conv = runner_->ConvertPDF(input, root, "");
        ASSERT_FALSE(conv.error) << c.pdfName;
        EXPECT_EQ(conv.outputDir, file(c.expectedDir)) << c.pdfName << " in '" << c.root << "'";
        EXPECT_TRUE(fs::is_directory(conv.outputDir));
        // Empty languages fall back to both.
        EXPECT_EQ(predictArgs()[1], "en,ch_sim");
    }
}

TEST_F(ConvertTest, APdfNamedOnlyWithDotsStaysInsideTheChosenFolder) {
    // "...pdf" would name the folder ".." : its Markdown would land beside the chosen folder and
    // overwrite an output.md there.
    fs::create_directories(file("parent/out"));
    // A marker file: if the folder name ".." got through, the run's output would replace this
    // text.
    writeText(file("parent/output.md"), "mine");
    const Conversion c = runner_->ConvertPDF(pdf("...pdf"), file("parent/out"), "");
    ASSERT_FALSE(c.error) << c.error->text();
    // Dropping ".pdf" from "...pdf" leaves "..", and each dot becomes an underscore.
    EXPECT_EQ(c.outputDir, file("parent/out/__"));
    EXPECT_EQ(c.markdown, file("parent/out/__/__.md"));
    EXPECT_EQ(readText(file("parent/output.md")), "mine");
    EXPECT_EQ(predictArgs()[7], file("parent/out/__"));
}

TEST_F(ConvertTest, RelativePathsAreMadeAbsoluteAgainstTheClientsWorkingFolder) {
    pdf("rel.pdf");
    const auto cwd = fs::current_path();
    fs::current_path(root_);
    const Conversion c = runner_->ConvertPDF("docs/../docs/rel.pdf", "", "ch_sim");
    // The toolkit runs in the app-data folder: a relative output root reaching it as given would put
    // its files there and the tidied copy here.
    const Conversion into = runner_->ConvertPDF("docs/rel.pdf", "outs", "ch_sim");
    // The working folder belongs to the whole process, so it is restored before the first ASSERT,
    // which could return early and leave it changed for later tests.
    fs::current_path(cwd);
    ASSERT_FALSE(c.error);
    // These arguments come from the second run, which replaced those of the first. The first run's
    // "docs/../docs" is checked through its output folder instead.
    EXPECT_EQ(predictArgs()[5], file("docs/rel.pdf"));
    EXPECT_EQ(c.outputDir, file("docs/rel"));
    ASSERT_FALSE(into.error) << into.error->text();
    EXPECT_EQ(predictArgs()[7], file("outs/rel"));
    EXPECT_EQ(into.outputDir, file("outs/rel"));
    EXPECT_EQ(into.markdown, file("outs/rel/rel.md"));
    EXPECT_TRUE(fs::exists(file("outs/rel/output.md")));
}

TEST_F(ConvertTest, FailedRunStillTidiesAnOutputLeftByAnEarlierRun) {
    // A null markdown makes the fake write no output.md, so the one placed below is the only
    // candidate for tidying.
    p2t()["predict"]["markdown"] = nullptr;
    p2t()["predict"]["exit_code"] = 3;
    p2t()["predict"]["lines"] = {"Traceback", "RuntimeError: bad pdf"};
    saveState();
    const std::string input = pdf("old.pdf");
    fs::create_directories(file("docs/old"));
    writeText(file("docs/old/output.md"), "\\boldmath earlier");

    const Conversion c = runner_->ConvertPDF(input, "", "en");
    ASSERT_TRUE(c.error);
    // The text is the exit status followed by everything the command printed; the cause carries
    // the status alone.
    EXPECT_EQ(c.error->text(), "p2t predict failed: exit status 3\nTraceback\nRuntimeError: bad pdf\n");
    ASSERT_NE(c.error->cause(), nullptr);
    EXPECT_EQ(c.error->cause()->text(), "exit status 3");
    EXPECT_EQ(c.markdown, file("docs/old/old.md"));
    EXPECT_EQ(readText(c.markdown), " earlier");
    EXPECT_EQ(c.log, "Traceback\nRuntimeError: bad pdf\n");
    // The count is exact, so adding or dropping a log call for this line under the convert scope
    // fails the test.
    EXPECT_EQ(count(log_, kConvertScope, "退出错误: exit status 3"), 2);
}

TEST_F(ConvertTest, SuccessWithoutOutputNamesTheMissingFile) {
    p2t()["predict"]["markdown"] = nullptr;
    saveState();
    const Conversion c = runner_->ConvertPDF(pdf("empty.pdf"), "", "en");
    EXPECT_FALSE(c.error);
    // A filled markdown path is therefore no proof that the file exists.
    EXPECT_EQ(c.markdown, file("docs/empty/output.md"));
    EXPECT_FALSE(fs::exists(c.markdown));
}

TEST_F(ConvertTest, FolderThatCannotBeCreatedStopsBeforeTheCommand) {
    // A plain file in the place of the output root makes creating blocker/x fail.
    writeText(file("blocker"), "a file, not a folder");
    const Conversion c = runner_->ConvertPDF(pdf("x.pdf"), file("blocker"), "en");
    ASSERT_TRUE(c.error);
    EXPECT_EQ(c.outputDir, "");
    EXPECT_EQ(c.markdown, "");
    // The fake records its arguments when it runs, so a missing file shows that the command was
    // never started.
    EXPECT_FALSE(fs::exists(file("predict_args.json")));
}

TEST_F(ConvertTest, CancellingStopsTheRunAndReportsItAsAFailure) {
    p2t()["predict"]["sleep"] = 120;
    p2t()["predict"]["lines"] = {"page 1 of 40"};
    saveState();
    std::stop_source stop;
    // Stopping only once the line has been logged makes the captured log predictable: the run is
    // certainly under way and has printed exactly this line.
    log_.onLine = [&](std::string_view line) {
        if (line == "page 1 of 40") stop.request_stop();
    };
    const Conversion c = runner_->ConvertPDFContext(stop.get_token(), pdf("long.pdf"), "", "en");
    ASSERT_TRUE(c.error);
    EXPECT_TRUE(c.error->text().starts_with("p2t predict failed: ")) << c.error->text();
    EXPECT_EQ(c.log, "page 1 of 40\n");
    // The folder is reported even for a cancelled run, unlike when it could not be created.
    EXPECT_EQ(c.outputDir, file("docs/long"));
}

}  // namespace
}  // namespace vellumo::testing
