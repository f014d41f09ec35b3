// Temporaries of interrupted bt_conf.ini rewrites: which names go, and a
// writer really killed mid-rewrite whose leftovers the start-up clears.
#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <iostream>
#include <sys/wait.h>
#include <unistd.h>

#include "config_fixture.h"
#include "core/data_folder.h"

namespace {

std::vector<std::string> listFolder(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Shaped like a writer's temporary, independently of the product's matcher.
bool looksLikeTemporary(const std::string &n)
{
    return n.size() == strlen("bt_conf.ini.XXXXXX") && n.rfind("bt_conf.ini.", 0) == 0;
}

void touch(const std::string &path, const std::string &text = "x")
{
    std::ofstream(path, std::ios::binary) << text;
}

TEST_F(ConfigTest, OnlyTheWritersTemporariesAreRemoved)
{
    const std::string dir = root_.at("/data/hux");
    const std::vector<std::string> gone = {"bt_conf.ini.AbC123", "bt_conf.ini.000000", "bt_conf.ini.zzZZ9a"};
    const std::vector<std::string> kept = {
        "bt_conf.ini",         // the file itself
        "bt_conf.ini.AbC12",   // five characters
        "bt_conf.ini.AbC1234", // seven
        "bt_conf.ini.AbC-12",  // outside the alphabet
        "bt_conf.ini.AbC\xc3\xa9" "1", // a letter of another script
        "bt_conf.ini.tmp",
        "bt_conf.iniXAbC123",  // no dot
        "xbt_conf.ini.AbC123", // another name's temporary
        "sc_db.db",
        "sc_db.db.AbC123",     // not rewritten by rename
    };
    for (const auto &n : gone)
        touch(dir + "/" + n);
    for (const auto &n : kept)
        touch(dir + "/" + n);
    // A link and a folder named like temporaries are not the writer's.
    const std::string target = root_.at("/target");
    touch(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), (dir + "/bt_conf.ini.Link01").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/bt_conf.ini.Dir001").c_str(), 0755), 0);

    EXPECT_EQ(remove_rewrite_leftovers(dir.c_str(), "bt_conf.ini"), (int)gone.size());

    std::vector<std::string> want = kept;
    want.push_back("bt_conf.ini.Link01");
    want.push_back("bt_conf.ini.Dir001");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listFolder(dir), want);
    std::ifstream t(target);
    std::string text((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "keep");

    EXPECT_EQ(remove_rewrite_leftovers(dir.c_str(), "bt_conf.ini"), 0);
    EXPECT_EQ(remove_rewrite_leftovers(root_.at("/none").c_str(), "bt_conf.ini"), -1);
    EXPECT_EQ(remove_rewrite_leftovers(root_.path().c_str(), "data/hux/bt_conf.ini"), -1);
}

// Ends the writer on every exit path of the test.
struct Writer {
    pid_t pid = -1;
    ~Writer() { stop(); }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

TEST_F(ConfigTest, TemporariesOfAKilledRewriteGoAtStart)
{
    const std::string dir = root_.at("/data/hux");
    const std::string a(100, 'a'), b(100, 'b');
    const std::string textA = "[CONFIGURE]\nlastname=" + a + "\n", textB = "[CONFIGURE]\nlastname=" + b + "\n";
    touch(dir + "/bt_whitelist.ini", "001122334455");
    ASSERT_EQ(dovra_config_write(1, "lastname", a.c_str()), 1);
    ASSERT_EQ(readFile(), textA);

    constexpr int kKills = 40;
    constexpr long kScansPerKill = 2000000;
    int caught = 0;
    for (int k = 0; k < kKills && caught == 0; k++) {
        Writer w;
        w.pid = fork();
        ASSERT_GE(w.pid, 0);
        if (w.pid == 0) {
            for (unsigned i = 0;; i++)
                dovra_config_write(1, "lastname", (i & 1) ? a.c_str() : b.c_str());
        }
        // Killed the moment a temporary is seen, as a power cut would.
        for (long s = 0; s < kScansPerKill; s++) {
            auto names = listFolder(dir);
            if (std::any_of(names.begin(), names.end(), looksLikeTemporary))
                break;
        }
        w.stop();
        auto names = listFolder(dir);
        caught = (int)std::count_if(names.begin(), names.end(), looksLikeTemporary);
    }
    if (caught == 0) {
        std::cerr << "note: no kill landed between a temporary and its rename; one is planted\n";
        touch(dir + "/bt_conf.ini.Qx81Zp", textA.substr(0, 7));
    }

    prepare_data_folder();

    EXPECT_EQ(listFolder(dir), (std::vector<std::string>{"bt_conf.ini", "bt_whitelist.ini"}));
    const std::string now = readFile();
    EXPECT_TRUE(now == textA || now == textB) << now;
}

} // namespace
