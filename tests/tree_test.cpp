// -r on hostile trees, through the real binary: links out of the tree and
// into it, DIR inside the tree run after run, operands that are "..", ".",
// absolute or end in slashes, a SOURCE inside DIR, an unreadable
// subdirectory. Every row checks what DIR holds afterwards, that nothing
// outside DIR changed (byte for byte, links included), the messages and the
// exit status.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "wave_fixture.h"

namespace {

using namespace fixture;
namespace fs = std::filesystem;

// What the new form writes by default (the precise design) at unit gain.
std::string converted(const std::string& wave) {
    return wave.substr(0, 44) + precisePass(wave.substr(44), 44100, 1.0).frames;
}

std::string replaced(std::string text, const std::string& marker, const std::string& by) {
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + by.size()))
        text.replace(at, marker.size(), by);
    return text;
}

// Every entry under `root` without following links, by its path below root:
// a file's bytes, a link's target, or a directory's mark. Entries under
// `skip` (a path below root) are left out.
std::map<std::string, std::string> snapshot(const std::string& root, const std::string& skip) {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::string below = fs::path(it->path()).lexically_relative(root).string();
        if (!skip.empty() && (below == skip || below.rfind(skip + "/", 0) == 0)) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink())
            entries[below] = "link to " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            entries[below] = "directory";
        else
            entries[below] = "file " + readFile(it->path().string());
    }
    return entries;
}

RunSetup withShim(std::vector<std::string> settings) {
    RunSetup setup;
    setup.environment = std::move(settings);
    setup.environment.push_back(std::string("LD_PRELOAD=") + TORALUNE_IO_SHIM);
    const char* asan = std::getenv("ASAN_OPTIONS");
    setup.environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                "verify_asan_link_order=0");
    return setup;
}

// The test's own working directory for a while: the binary inherits it.
struct InDirectory {
    explicit InDirectory(const std::string& path) {
        char here[PATH_MAX];
        if (getcwd(here, sizeof here) != nullptr)
            was = here;
        EXPECT_EQ(chdir(path.c_str()), 0) << path;
    }
    ~InDirectory() {
        if (!was.empty() && chdir(was.c_str()) != 0)
            ADD_FAILURE() << "could not return to " << was;
    }
    std::string was;
};

class Tree : public TempDirTest {};

TEST_F(Tree, RecursiveRunsWriteOnlyInsideTheTargetDirectory) {
    const std::string A = canonicalWave(noiseFrames(300, 9000, 1));
    const std::string B = canonicalWave(noiseFrames(300, 9000, 2));
    const std::string C = canonicalWave(noiseFrames(300, 9000, 3));
    // A file DIR holds after the run, and the file (below the test's root)
    // whose bytes before the run decide it: converted, or kept as they were.
    struct Written {
        std::string below;
        std::string from;
        bool converts = true;
    };
    enum class Shut { no, byShim, byMode };
    struct Case {
        const char* name;
        std::function<void(const std::string& root)> build;
        std::string cwd;                // below the root
        std::vector<std::string> args;  // "{root}" stands for the root
        std::string target;             // DIR, below the root
        int runs;
        int status;
        std::string err;                // of every run; "{root}" stands for the root
        std::vector<Written> written;   // all DIR holds afterwards
        Shut shut = Shut::no;           // src/tree/locked cannot be read
    };
    auto tree = [&](const std::string& root) {
        fs::create_directories(root + "/src/tree/disc");
        writeFile(root + "/src/tree/a.wav", A);
        writeFile(root + "/src/tree/disc/b.wav", B);
    };
    const Case cases[] = {
        {"a link to a file out of the tree, and one to a directory",
         [&](const std::string& root) {
             tree(root);
             fs::create_directories(root + "/elsewhere");
             fs::create_directories(root + "/out");
             writeFile(root + "/elsewhere/v.wav", C);
             fs::create_symlink(root + "/elsewhere/v.wav", root + "/src/tree/ext.wav");
             fs::create_directory_symlink(root + "/elsewhere", root + "/src/tree/linked");
         },
         "", {"-r", "-f", "--emphasis=all", "-t", "out", "src/tree"}, "out", 1, 0,
         "toralune: src/tree/ext.wav: is a symbolic link; not followed\n"
         "toralune: src/tree/linked: is a symbolic link; not followed\n"
         "2 converted, 0 failed\n",
         {{"tree/a.wav", "src/tree/a.wav"}, {"tree/disc/b.wav", "src/tree/disc/b.wav"}}},
        {"a link in DIR where the tree lands, to a directory out of it",
         [&](const std::string& root) {
             tree(root);
             fs::create_directories(root + "/elsewhere");
             fs::create_directories(root + "/out");
             writeFile(root + "/elsewhere/a.wav", C);
             fs::create_directory_symlink("../elsewhere", root + "/out/tree");
         },
         // One file at a time, so that the two messages come in order.
         "", {"-r", "-f", "-j", "1", "--emphasis=all", "-t", "out", "src/tree"}, "out", 1, 1,
         "toralune: out/tree/a.wav: not writing through symbolic link out/tree, as it may lead out of DIR\n"
         "toralune: out/tree/disc/b.wav: not writing through symbolic link out/tree, as it may lead out of DIR\n"
         "0 converted, 2 failed\n",
         {}},
        {"a link in DIR in a file's place, to a file out of it",
         [&](const std::string& root) {
             tree(root);
             fs::create_directories(root + "/elsewhere");
             fs::create_directories(root + "/out/tree/disc");
             writeFile(root + "/elsewhere/b.wav", C);
             fs::create_symlink("../../../elsewhere/b.wav", root + "/out/tree/disc/b.wav");
         },
         "", {"-r", "-f", "--emphasis=all", "-t", "out", "src/tree"}, "out", 1, 1,
         "toralune: out/tree/disc/b.wav: is a symbolic link; not written through, as it may lead out of DIR\n"
         "1 converted, 1 failed\n",
         {{"tree/a.wav", "src/tree/a.wav"}}},
        {"a sheet in the tree naming a link to a file out of it: refused with the sheet, as the link is not followed",
         [&](const std::string& root) {
             tree(root);
             fs::create_directories(root + "/elsewhere");
             fs::create_directories(root + "/out");
             writeFile(root + "/elsewhere/c.wav", C);
             fs::create_symlink("../../../elsewhere/c.wav", root + "/src/tree/disc/c.wav");
             writeFile(root + "/src/tree/disc/c.cue",
                       "FILE \"c.wav\" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n");
         },
         "", {"-r", "-f", "--emphasis=all", "-t", "out", "src/tree"}, "out", 1, 1,
         "toralune: src/tree/disc/c.cue: FILE \"c.wav\" is reached through the symbolic link src/tree/disc/c.wav, "
         "which -r does not follow\n"
         "toralune: src/tree/disc/c.wav: is a symbolic link; not followed\n"
         "2 converted, 1 failed\n",
         {{"tree/a.wav", "src/tree/a.wav"}, {"tree/disc/b.wav", "src/tree/disc/b.wav"}}},
        {"a sheet in the tree naming a file in DIR, which lies in the tree: refused with the sheet, as DIR is not walked",
         [&](const std::string& root) {
             tree(root);
             fs::create_directories(root + "/src/tree/out");
             writeFile(root + "/src/tree/out/c.wav", C);
             writeFile(root + "/src/tree/c.cue",
                       "FILE \"out/c.wav\" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n");
         },
         "", {"-r", "-f", "--emphasis=all", "-t", "src/tree/out", "src/tree"}, "src/tree/out", 1, 1,
         "toralune: src/tree/c.cue: FILE \"out/c.wav\" lies in the target directory src/tree/out, which -r does not walk\n"
         "toralune: src/tree/out: is the target directory; not walked\n"
         "2 converted, 1 failed\n",
         {{"tree/a.wav", "src/tree/a.wav"}, {"tree/disc/b.wav", "src/tree/disc/b.wav"}}},
        {"links to files inside the tree",
         [&](const std::string& root) {
             tree(root);
             fs::create_directories(root + "/out");
             fs::create_symlink("a.wav", root + "/src/tree/alias.wav");
             fs::create_symlink("../a.wav", root + "/src/tree/disc/again.WAV");
         },
         "", {"-r", "-f", "--emphasis=all", "-t", "out", "src/tree"}, "out", 1, 0,
         "toralune: src/tree/alias.wav: is a symbolic link; not followed\n"
         "toralune: src/tree/disc/again.WAV: is a symbolic link; not followed\n"
         "2 converted, 0 failed\n",
         {{"tree/a.wav", "src/tree/a.wav"}, {"tree/disc/b.wav", "src/tree/disc/b.wav"}}},
        {"DIR inside the tree, run twice",
         [&](const std::string& root) {
             tree(root);
             fs::create_directories(root + "/src/tree/out");
         },
         "", {"-r", "-f", "--emphasis=all", "-t", "src/tree/out", "src/tree"}, "src/tree/out", 2, 0,
         "toralune: src/tree/out: is the target directory; not walked\n2 converted, 0 failed\n",
         {{"tree/a.wav", "src/tree/a.wav"}, {"tree/disc/b.wav", "src/tree/disc/b.wav"}}},
        {"`..` from a subdirectory holding DIR",
         [&](const std::string& root) {
             tree(root);
             fs::create_directories(root + "/src/tree/disc/out");
         },
         "src/tree/disc", {"-r", "-f", "--emphasis=all", "-t", "out", ".."}, "src/tree/disc/out", 1, 0,
         "toralune: ../disc/out: is the target directory; not walked\n2 converted, 0 failed\n",
         {{"a.wav", "src/tree/a.wav"}, {"disc/b.wav", "src/tree/disc/b.wav"}}},
        {"an absolute operand ending in ..",
         [&](const std::string& root) {
             tree(root);
             fs::create_directories(root + "/out");
         },
         "", {"-r", "-f", "--emphasis=all", "-t", "out", "{root}/src/tree/disc/.."}, "out", 1, 0, "2 converted, 0 failed\n",
         {{"a.wav", "src/tree/a.wav"}, {"disc/b.wav", "src/tree/disc/b.wav"}}},
        {"`.` holding DIR, run twice",
         [&](const std::string& root) {
             tree(root);
             fs::create_directories(root + "/src/tree/out");
         },
         "src/tree", {"-r", "-f", "--emphasis=all", "-t", "out", "."}, "src/tree/out", 2, 0,
         "toralune: ./out: is the target directory; not walked\n2 converted, 0 failed\n",
         {{"a.wav", "src/tree/a.wav"}, {"disc/b.wav", "src/tree/disc/b.wav"}}},
        {"absolute operand and DIR with trailing slashes, DIR inside, run twice",
         [&](const std::string& root) {
             tree(root);
             fs::create_directories(root + "/src/tree/out");
         },
         "", {"-r", "-f", "--emphasis=all", "-t", "{root}/src/tree/out/", "{root}/src/tree//"}, "src/tree/out", 2, 0,
         "toralune: {root}/src/tree//out: is the target directory; not walked\n2 converted, 0 failed\n",
         {{"tree/a.wav", "src/tree/a.wav"}, {"tree/disc/b.wav", "src/tree/disc/b.wav"}}},
        {"SOURCE inside DIR",
         [&](const std::string& root) {
             fs::create_directories(root + "/out/old");
             writeFile(root + "/out/old/a.wav", A);
         },
         "", {"-r", "-f", "--emphasis=all", "-t", "out", "out/old"}, "out", 1, 1,
         "toralune: out/old: is the target directory or lies inside it; not walked\n",
         {{"old/a.wav", "out/old/a.wav", false}}},
        {"an unreadable subdirectory (opening it fails)",
         [&](const std::string& root) {
             tree(root);
             fs::create_directories(root + "/src/tree/locked");
             fs::create_directories(root + "/src/tree/z");
             fs::create_directories(root + "/out");
             writeFile(root + "/src/tree/locked/c.wav", C);
             writeFile(root + "/src/tree/z/c.wav", C);
         },
         "", {"-r", "-f", "--emphasis=all", "-t", "out", "src/tree"}, "out", 1, 1,
         "toralune: src/tree/locked: can't read the directory: Permission denied\n3 converted, 1 failed\n",
         {{"tree/a.wav", "src/tree/a.wav"}, {"tree/disc/b.wav", "src/tree/disc/b.wav"}, {"tree/z/c.wav", "src/tree/z/c.wav"}},
         Shut::byShim},
        {"an unreadable subdirectory (its mode 000)",
         [&](const std::string& root) {
             tree(root);
             fs::create_directories(root + "/src/tree/locked");
             fs::create_directories(root + "/src/tree/z");
             fs::create_directories(root + "/out");
             writeFile(root + "/src/tree/locked/c.wav", C);
             writeFile(root + "/src/tree/z/c.wav", C);
         },
         "", {"-r", "-f", "--emphasis=all", "-t", "out", "src/tree"}, "out", 1, 1,
         "toralune: src/tree/locked: can't read the directory: Permission denied\n3 converted, 1 failed\n",
         {{"tree/a.wav", "src/tree/a.wav"}, {"tree/disc/b.wav", "src/tree/disc/b.wav"}, {"tree/z/c.wav", "src/tree/z/c.wav"}},
         Shut::byMode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.shut == Shut::byMode && geteuid() == 0)
            continue;  // root reads any directory: the shim's row stands for it
        const std::string root = dir + "/case";
        fs::remove_all(root);
        fs::create_directories(root);
        c.build(root);
        const std::map<std::string, std::string> before = snapshot(root, "");
        if (c.shut == Shut::byMode)
            chmod((root + "/src/tree/locked").c_str(), 0);
        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(replaced(a, "{root}", root));
        RunSetup setup = c.shut == Shut::byShim ? withShim({"TORALUNE_SHIM_FAIL_OPENDIR=locked"}) : RunSetup{};
        for (int run = 0; run < c.runs; ++run) {
            SCOPED_TRACE("run " + std::to_string(run + 1));
            InDirectory in(root + "/" + c.cwd);
            RunResult r = runTool(args, setup);
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_EQ(r.err, replaced(c.err, "{root}", root));
            EXPECT_EQ(r.out, "");
        }
        if (c.shut == Shut::byMode)
            chmod((root + "/src/tree/locked").c_str(), 0755);
        // Nothing outside DIR was written, created or removed.
        std::map<std::string, std::string> outside = snapshot(root, c.target), was = before;
        std::erase_if(was, [&](const auto& e) { return e.first == c.target || e.first.rfind(c.target + "/", 0) == 0; });
        for (const auto& [path, what] : outside)
            if (was.count(path) == 0 || was.at(path) != what)
                ADD_FAILURE() << path << " outside DIR was written";
        for (const auto& [path, what] : was)
            if (outside.count(path) == 0)
                ADD_FAILURE() << path << " outside DIR is gone";
        // DIR holds the files written, and nothing else but directories.
        std::map<std::string, std::string> inside = snapshot(root + "/" + c.target, "");
        std::map<std::string, std::string> expected;
        for (const Written& w : c.written) {
            const std::string original = before.at(w.from).substr(5);  // past "file "
            expected[w.below] = "file " + (w.converts ? converted(original) : original);
        }
        // Directories, and what DIR held before the run and still holds as it was.
        std::erase_if(inside, [&](const auto& e) {
            auto was = before.find(c.target + "/" + e.first);
            return e.second == "directory" ||
                   (was != before.end() && was->second == e.second && expected.count(e.first) == 0);
        });
        for (const auto& [path, what] : inside)
            if (expected.count(path) == 0)
                ADD_FAILURE() << c.target << "/" << path << " was written";
            else if (what != expected.at(path))
                ADD_FAILURE() << c.target << "/" << path << " holds the wrong bytes";
        for (const auto& [path, what] : expected)
            if (inside.count(path) == 0)
                ADD_FAILURE() << c.target << "/" << path << " is missing";
    }
}

} // namespace
