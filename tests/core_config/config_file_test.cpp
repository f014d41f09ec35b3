// bt_conf.ini: reader, rewrite, independent read-back and concurrency.
#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <thread>
#include <unistd.h>

#include "config_fixture.h"

namespace {

// Drives the configuration store with good, damaged and oversized files and with concurrent use.
// Data goes round a loop: a write changes the table in memory and rewrites bt_conf.ini, and
// dovra_config_init drops the table and loads it again from that file. Results are checked at
// three points, the table through read(), the raw text through readFile() and Python's parser
// through pythonRead(), so an error shared by the store's own writer and reader still shows. The
// table outlives single calls, so the order of writes in a test decides what later checks see.
TEST_F(ConfigTest, WrittenFileReadsBackWithPythonInOrder)
{
    ASSERT_EQ(dovra_config_write(CONFIG_SECTION_CONFIGURE, "localname", "Car Kit"), 1);
    ASSERT_EQ(dovra_config_write(CONFIG_SECTION_PAIRLIST, "addr0", "001122334455"), 1);
    ASSERT_EQ(dovra_config_write(CONFIG_SECTION_CONFIGURE, "autoconnect", "1"), 1);
    ASSERT_EQ(dovra_config_write(CONFIG_SECTION_PAIRLIST, "name0", "Phone"), 1);
    ASSERT_EQ(dovra_config_write(CONFIG_SECTION_CONFIGURE, "lastname", ""), 1);

    // The writes above alternate between the sections, yet each section comes out as one block,
    // with its keys in the order they were first written.
    EXPECT_EQ(readFile(), "[CONFIGURE]\nlocalname=Car Kit\nautoconnect=1\nlastname=\n"
                          "[PAIRSTLIST]\naddr0=001122334455\nname0=Phone\n");
    std::vector<IniEntry> want = {
        {"CONFIGURE", "localname", "Car Kit"}, {"CONFIGURE", "autoconnect", "1"}, {"CONFIGURE", "lastname", ""},
        {"PAIRSTLIST", "addr0", "001122334455"}, {"PAIRSTLIST", "name0", "Phone"},
    };
    EXPECT_EQ(pythonRead(), want);

    struct stat st;
    ASSERT_EQ(stat(iniPath().c_str(), &st), 0);
    // Compares all nine permission bits, so a file narrowed to 0644 by a umask of 022 would fail
    // here.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(ConfigTest, SectionLeftOutWhenEmpty)
{
    ASSERT_EQ(dovra_config_write(CONFIG_SECTION_PAIRLIST, "addr0", "001122334455"), 1);
    EXPECT_EQ(readFile(), "[PAIRSTLIST]\naddr0=001122334455\n");
}

TEST_F(ConfigTest, ReaderTable)
{
    struct Case {
        const char *name;
        const char *file;
        std::vector<IniEntry> want; // as dovra_config_read sees them after init
        std::vector<std::pair<int, const char *>> absent;
    };
    // A bad line ends its own section, not the whole load: with =x after has_hf=1, has_spp=0 is
    // lost but name0=P from the pair list still arrives. The pair list needs a CONFIGURE header
    // before it; alone it loads nothing.
    const Case cases[] = {
        {"both sections", "[CONFIGURE]\nhas_hf=0\nlocalname=Kit\n[PAIRSTLIST]\naddr0=AABBCCDDEEFF\n",
         {{"1", "has_hf", "0"}, {"1", "localname", "Kit"}, {"2", "addr0", "AABBCCDDEEFF"}}, {}},
        {"only pair list loads nothing", "[PAIRSTLIST]\naddr0=AABBCCDDEEFF\n", {}, {{2, "addr0"}}},
        {"no header loads nothing", "localname=Kit\n", {}, {{1, "localname"}}},
        {"configure alone", "[CONFIGURE]\nlocalname=Kit\ncom=/dev/ttyS1\n",
         {{"1", "localname", "Kit"}, {"1", "com", "/dev/ttyS1"}}, {}},
        {"split at first equals", "[CONFIGURE]\nlastname=a=b=c\n", {{"1", "lastname", "a=b=c"}}, {}},
        {"empty key stops section", "[CONFIGURE]\nhas_hf=1\n=x\nhas_spp=0\n[PAIRSTLIST]\nname0=P\n",
         {{"1", "has_hf", "1"}, {"2", "name0", "P"}}, {{1, "has_spp"}}},
        {"line without equals stops section", "[CONFIGURE]\nhas_spp=0\njunk\nhas_hf=1\n[PAIRSTLIST]\nname0=P\n",
         {{"1", "has_spp", "0"}, {"2", "name0", "P"}}, {{1, "has_hf"}}},
        {"trailing blank lines end quietly", "[CONFIGURE]\nhas_hf=1\n\n\n", {{"1", "has_hf", "1"}}, {}},
        {"last line without LF", "[CONFIGURE]\nlocalname=Kit", {{"1", "localname", "Kit"}}, {}},
        {"header text inside a value is a value", "[CONFIGURE]\nlastname=x[PAIRSTLIST]\nlocalname=K\n",
         {{"1", "lastname", "x[PAIRSTLIST]"}, {"1", "localname", "K"}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.file);
        // Must empty the table before loading. The first case leaves addr0 behind, and the second
        // case expects addr0 to be absent.
        dovra_config_init();
        // IniEntry keeps the section as text, so "1" and "2" are turned back into the numbers the
        // store takes.
        for (const IniEntry &e : c.want)
            EXPECT_EQ(read(std::stoi(e.section), e.key.c_str()), e.value) << e.key;
        for (const auto &a : c.absent)
            EXPECT_EQ(read(a.first, a.second), "");
    }
}

TEST_F(ConfigTest, ReaderErrorLines)
{
    struct Case {
        const char *file;
        const char *line; // exact log text, or null for none of them
    };
    // The number tells where the reader stopped: 1 and 2 in CONFIGURE with a pair list after it, 3
    // and 4 in the pair list, 5 and 6 in CONFIGURE without a pair list. Odd numbers are key
    // errors, even ones value errors.
    const Case cases[] = {
        {"[CONFIGURE]\n=x\n[PAIRSTLIST]\n", "dovra_config_init error: 1 get key err"},
        {"[CONFIGURE]\njunk\na=1\n[PAIRSTLIST]\n", "dovra_config_init error: 2 get value err"},
        {"[CONFIGURE]\n[PAIRSTLIST]\n=x\n", "dovra_config_init error: 3 get key err"},
        {"[CONFIGURE]\n[PAIRSTLIST]\njunk\na=1\n", "dovra_config_init error: 4 get value err"},
        {"[CONFIGURE]\n=x\n", "dovra_config_init error: 5 get key err"},
        {"[CONFIGURE]\njunk\na=1\n", "dovra_config_init error: 6 get value err"},
        {"[CONFIGURE]\na=1\n\n", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        writeFile(c.file);
        // Has to exist before the init call, because the reader logs its errors while loading.
        LogCapture log;
        dovra_config_init();
        std::vector<std::string> errs;
        for (const std::string &l : LogCapture::all())
            if (l.find("get key err") != std::string::npos || l.find("get value err") != std::string::npos)
                errs.push_back(l);
        // Compares the whole list, so a second error line, or one with the wrong number, fails as
        // well.
        EXPECT_EQ(errs, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    }
}

TEST_F(ConfigTest, NulInsideFileBecomesBlank)
{
    static const char text[] = "[CONFIGURE]\nlastname=a\0b\nlocalname=K\n";
    // The explicit length keeps the NUL inside the text; a string built from the bare pointer
    // would end after "lastname=a".
    writeFile(std::string(text, sizeof text - 1));
    dovra_config_init();
    EXPECT_EQ(read(1, "lastname"), "a b");
    EXPECT_EQ(read(1, "localname"), "K");
}

TEST_F(ConfigTest, LongKeysAndValuesAreCutAndTableIsBounded)
{
    std::string text = "[CONFIGURE]\n" + std::string(150, 'k') + "=" + std::string(150, 'v') + "\n";
    for (int i = 0; i < 45; i++)
        text += "key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    // The text is 12 + 302 + 70 + 315 = 699 bytes, far below the 4096-byte read limit, so it is
    // the number of entries that keeps key39 out.
    writeFile(text);
    dovra_config_init();
    EXPECT_EQ(read(1, std::string(100, 'k').c_str()), std::string(100, 'v'));
    EXPECT_EQ(read(1, "key38"), "38");
    EXPECT_EQ(read(1, "key39"), ""); // 40 entries: the long one and key0..key38
    // A full table refuses a new key but still lets an existing one change its value.
    EXPECT_EQ(dovra_config_write(1, "newkey", "x"), 0);
    EXPECT_EQ(dovra_config_write(1, "key5", "changed"), 1);
    EXPECT_EQ(read(1, "key5"), "changed");
}

TEST_F(ConfigTest, ReadTakesAtMost4096Bytes)
{
    std::string text = "[CONFIGURE]\n";
    int i = 0;
    while (text.size() < 4090)
        text += "k" + std::to_string(i++) + "=" + std::string(60, 'x') + "\n";
    // The line crossing byte 4096 is cut: it must not be stored half.
    text += "kcut=" + std::string(60, 'y') + "\n";
    ASSERT_GT(text.size(), 4096u);
    writeFile(text);
    dovra_config_init();
    EXPECT_EQ(read(1, "k0"), std::string(60, 'x'));
    EXPECT_EQ(read(1, "kcut"), "");
}

TEST_F(ConfigTest, WriteMatchesExactKeyAcrossSectionsAndReadMatchesSubstring)
{
    ASSERT_EQ(dovra_config_write(1, "addr1", "X"), 1);
    ASSERT_EQ(dovra_config_write(2, "addr1", "001122334455"), 1); // same key moves to section 2
    // A key exists once in the table, whatever its section: the second write found the entry from
    // section 1 and moved it, so the old place reads empty.
    EXPECT_EQ(read(1, "addr1"), "");
    EXPECT_EQ(read(2, "addr1"), "001122334455");
    ASSERT_EQ(dovra_config_write(1, "lastaddr", "0011:22:334455"), 1);
    // Works because addr1 now belongs to section 2, which leaves lastaddr as the one key in
    // section 1 containing "addr".
    EXPECT_EQ(read(1, "addr"), "0011:22:334455"); // substring of "lastaddr"
    EXPECT_EQ(readFile(), "[CONFIGURE]\nlastaddr=0011:22:334455\n[PAIRSTLIST]\naddr1=001122334455\n");
}

TEST_F(ConfigTest, SameValueDoesNotRewrite)
{
    ASSERT_EQ(dovra_config_write(1, "localname", "Kit"), 1);
    // Changes the file behind the store's back. The marker line is unknown to the table, so any
    // rewrite would remove it.
    writeFile("[CONFIGURE]\nlocalname=Kit\nmarker=1\n");
    LogCapture log;
    EXPECT_EQ(dovra_config_write(1, "localname", "Kit"), 1);
    EXPECT_TRUE(log.contains("same key and value"));
    EXPECT_EQ(readFile(), "[CONFIGURE]\nlocalname=Kit\nmarker=1\n");
    EXPECT_EQ(dovra_config_write(1, nullptr, "x"), 0);
    EXPECT_EQ(dovra_config_write(1, "k", nullptr), 0);
}

TEST_F(ConfigTest, IntHelpers)
{
    EXPECT_EQ(dovra_config_read_int(1, "autoanswer", 7), 7);
    dovra_config_write_int(1, "autoanswer", 5);
    EXPECT_EQ(dovra_config_read_int(1, "autoanswer", 7), 5);
    dovra_config_write_int(1, "autoanswer", -3);
    // Negative numbers are stored as 0, not as text with a minus sign.
    EXPECT_EQ(read(1, "autoanswer"), "0");
    dovra_config_write(1, "autoanswer", "");
    // An empty value counts as not set and gives the default, just like a key that was never
    // written.
    EXPECT_EQ(dovra_config_read_int(1, "autoanswer", 7), 7);
}

TEST_F(ConfigTest, NameWithEqualsCrLfSurvivesThreeReloads)
{
    const char *hostile = "Bob=1\r\n[PAIRSTLIST]\nname9=evil\rX";
    // Each CR or LF becomes one blank, so CR LF leaves two. The equals sign may stay because a
    // line is split at its first one, and the bracketed text can no longer start a line and open a
    // section.
    const std::string cleaned = "Bob=1  [PAIRSTLIST] name9=evil X";
    ASSERT_EQ(dovra_config_write(1, "localname", "Kit"), 1);
    for (int cycle = 0; cycle < 3; cycle++) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(dovra_config_write(1, "lastname", hostile), 1);
        ASSERT_EQ(write_name_addr_to_index(0, "001122334455", hostile), 1);
        dovra_config_write_int(1, "pairlisttotal", 1);
        // Changes in each cycle, so the file is rewritten even when the name, address and count
        // are the same as before.
        dovra_config_write_int(1, "autoanswer", cycle);
        dovra_config_init();
        EXPECT_EQ(read(1, "lastname"), cleaned);
        EXPECT_EQ(read(2, "name0"), cleaned);
        EXPECT_EQ(read(1, "localname"), "Kit");
        // The default of -1 keeps a lost entry apart from the 0 stored in the first cycle.
        EXPECT_EQ(dovra_config_read_int(1, "autoanswer", -1), cycle);
        std::vector<IniEntry> want = {
            {"CONFIGURE", "localname", "Kit"}, {"CONFIGURE", "lastname", cleaned},
            {"CONFIGURE", "pairlisttotal", "1"}, {"CONFIGURE", "autoanswer", std::to_string(cycle)},
            {"PAIRSTLIST", "name0", cleaned}, {"PAIRSTLIST", "addr0", "001122334455"},
        };
        EXPECT_EQ(pythonRead(), want);
    }
}

TEST_F(ConfigTest, RewriteReplacesTheFileAndLeavesNoTemporary)
{
    ASSERT_EQ(dovra_config_write(1, "localname", "Old"), 1);
    // A second link to the old file keeps the old contents: the new text
    // went to a new file that was renamed over the name.
    std::string keep = root_.at("/data/hux/keep.ini");
    ASSERT_EQ(link(iniPath().c_str(), keep.c_str()), 0);
    ASSERT_EQ(dovra_config_write(1, "localname", "New"), 1);
    std::ifstream f(keep);
    std::string old((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(old, "[CONFIGURE]\nlocalname=Old\n");
    EXPECT_EQ(readFile(), "[CONFIGURE]\nlocalname=New\n");
    DIR *d = opendir(root_.at("/data/hux").c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    // readdir promises no order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"bt_conf.ini", "keep.ini"}));
}

TEST_F(ConfigTest, MissingFolderFailsWithoutCrash)
{
    TestRoot other; // no /data/hux
    dovra_config_init();
    // The return value speaks for the table, not the disk: it is 1 although the file cannot be
    // written, and update_config_file below reports that failure with 0.
    EXPECT_EQ(dovra_config_write(1, "localname", "Kit"), 1); // table changed
    EXPECT_EQ(update_config_file(), 0);
    EXPECT_EQ(read(1, "localname"), "Kit");
}

TEST_F(ConfigTest, ReadersNeverSeeAHalfWrittenValue)
{
    const std::string a(100, 'a'), b(100, 'b');
    ASSERT_EQ(dovra_config_write(1, "lastname", a.c_str()), 1);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++)
        readers.emplace_back([&] {
            char buf[CONFIG_VALUE_MAX + 1];
            while (!stop) {
                int n = dovra_config_read(1, "lastname", buf, sizeof buf);
                // A whole value is 100 equal letters. A wrong length, another first letter or a
                // mix of both letters counts as torn. The threads just count, and the check
                // follows on the main thread after the joins.
                if (n != 100 || (buf[0] != 'a' && buf[0] != 'b') || std::string(buf) != std::string(100, buf[0]))
                    torn++;
            }
        });
    plat_log_set_min_stderr_prio(PLAT_LOG_FATAL);
    // Starts with b because a is already stored, then alternates, so none of the 300 writes is
    // skipped as an unchanged value.
    for (int i = 0; i < 300; i++)
        dovra_config_write(1, "lastname", (i & 1 ? a : b).c_str());
    stop = true;
    for (auto &r : readers)
        r.join();
    plat_log_set_min_stderr_prio(PLAT_LOG_VERBOSE);
    EXPECT_EQ(torn.load(), 0);
}

} // namespace
