// The extended clipboard end to end: quirn on a private Xvfb, our test
// viewer speaking the extended clipboard over loopback, xclip as the X
// application on the other side. Unicode text crosses intact both ways,
// while a viewer that did not list the pseudo-encoding gets Latin-1 cut text
// as before; a hostile payload ends only its own connection.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/viewer/testviewer.h"

#include "tests/support/quirnprocess.h"
#include "tests/support/xvfb.h"

namespace {

namespace clip = viewer::clip;

constexpr int kWaitMs = 10000;

// Cyrillic, emoji beyond the basic plane, a second line.
const std::string kToDesktop =
    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80 \xF0\x9F\x98\x80\xF0\x9F\x8E\x89\n"
    "\xD0\xB2\xD1\x82\xD0\xBE\xD1\x80\xD0\xB0\xD1\x8F";
// The same as Latin-1 cut text: one '?' per character beyond it.
const std::string kToDesktopLatin1 = "??????, ??? ??\n??????";
const std::string kFromDesktop = "\xD0\x81\xD0\xB6 \xF0\x9F\xA6\x94 caf\xC3\xA9\nx";

class ClipboardEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_x.Start(320, 240, 24));
        m_quirn = std::make_unique<QuirnProcess>(m_x.Name());
        m_quirn->WriteProfile(
            "[QX_QUIRND]\nAuthRequired=0\nAllowLoopback=1\nAutoPortSelect=0\nPortNumber=0\nHTTPConnect=0\nLogLevel=9\n");
        ASSERT_TRUE(m_quirn->Start());
        ASSERT_TRUE(m_quirn->WaitForLog("quirn : server created ok\n", 20000)) << m_quirn->Output();
        m_port = m_quirn->ListeningPort();
        ASSERT_NE(m_port, 0) << m_quirn->Log();
    }

    void TearDown() override {
        m_viewers.clear();
        if (m_quirn) {
            EXPECT_EQ(m_quirn->Stop(20000), 0) << m_quirn->Output();
        }
    }

    // A viewer whose first update has come; an extended one has its caps.
    viewer::TestViewer& Join(bool extended) {
        auto client = std::make_unique<viewer::TestViewer>();
        EXPECT_TRUE(client->Connect("127.0.0.1", m_port));
        EXPECT_TRUE(client->Handshake(viewer::TestViewer::Options())) << client->Error();
        std::vector<int32_t> encodings{viewer::EncodingRaw};
        if (extended) encodings.push_back(viewer::EncodingExtendedClipboard);
        EXPECT_TRUE(client->SetEncodings(encodings));
        EXPECT_TRUE(client->RequestFullUpdate(false));
        EXPECT_TRUE(client->WaitForUpdate(kWaitMs)) << client->Error() << m_quirn->Log();
        if (extended) {
            EXPECT_TRUE(client->WaitUntil([&] { return !client->Stats().extendedCuts.empty(); }, kWaitMs));
            EXPECT_EQ(client->Stats().extendedCuts.front().flags & clip::Caps, clip::Caps);
        }
        m_viewers.push_back(std::move(client));
        return *m_viewers.back();
    }

    // What a viewer does on the server's notify: asks, and takes the text.
    // The notifies that came before the answer are counted.
    std::optional<std::string> Receive(viewer::TestViewer& client, int* notifies = nullptr) {
        const size_t seen = client.Stats().extendedCuts.size();
        const auto newest = [&] { return client.Stats().extendedCuts.back().flags; };
        if (!client.WaitUntil([&] { return client.Stats().extendedCuts.size() > seen && (newest() & clip::Notify); },
                              kWaitMs)) {
            ADD_FAILURE() << "no notify: " << client.Error();
            return std::nullopt;
        }
        EXPECT_TRUE(client.SendRaw(viewer::ClipboardFlagsMessage(clip::Request | clip::Text)));
        if (!client.WaitUntil([&] { return (newest() & clip::Provide) != 0; }, kWaitMs)) {
            ADD_FAILURE() << "no provide: " << client.Error();
            return std::nullopt;
        }
        if (notifies) {
            *notifies = 0;
            for (size_t index = seen; index < client.Stats().extendedCuts.size(); ++index)
                *notifies += (client.Stats().extendedCuts[index].flags & clip::Notify) != 0;
        }
        return client.Stats().extendedCuts.back().text;
    }

    // Gives the text to the server as a viewer whose clipboard changed does.
    void Send(viewer::TestViewer& client, const std::string& wireText) {
        const size_t seen = client.Stats().extendedCuts.size();
        ASSERT_TRUE(client.SendRaw(viewer::ClipboardFlagsMessage(clip::Notify | clip::Text)));
        ASSERT_TRUE(client.WaitUntil([&] { return client.Stats().extendedCuts.size() > seen; }, kWaitMs));
        ASSERT_EQ(client.Stats().extendedCuts.back().flags, clip::Request | clip::Text);
        ASSERT_TRUE(client.SendRaw(viewer::ClipboardProvideText(wireText)));
    }

    std::string XclipGet(const std::string& selection) {
        const std::string file = m_quirn->Home() + "/xclip-out.txt";
        if (RunProgram({"xclip", "-o", "-selection", selection}, {"DISPLAY=" + m_x.Name()}, kWaitMs, file) != 0)
            return "<xclip failed>";
        return ReadWholeFile(file);
    }

    void XclipSet(const std::string& selection, const std::string& text) {
        const std::string file = m_quirn->Home() + "/xclip-in.txt";
        std::ofstream(file, std::ios::binary) << text;
        ASSERT_EQ(RunProgram({"xclip", "-i", "-selection", selection, file}, {"DISPLAY=" + m_x.Name()}, kWaitMs), 0);
    }

    XvfbServer m_x;
    std::unique_ptr<QuirnProcess> m_quirn;
    std::vector<std::unique_ptr<viewer::TestViewer>> m_viewers;
    int m_port = 0;
};

TEST_F(ClipboardEndToEnd, UnicodeTextCrossesBothWaysIntact) {
    viewer::TestViewer& ext = Join(true);
    viewer::TestViewer& old = Join(false);

    // Viewer to X: both selections hold the text as UTF-8; the old viewer
    // is told in Latin-1, as it always was.
    ASSERT_NO_FATAL_FAILURE(Send(ext, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80 "
                                      "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89\r\n\xD0\xB2\xD1\x82\xD0\xBE\xD1\x80\xD0\xB0\xD1\x8F"));
    EXPECT_TRUE(WaitFor([&] { return XclipGet("clipboard") == kToDesktop; }, kWaitMs))
        << XclipGet("clipboard") << m_quirn->Log();
    EXPECT_EQ(XclipGet("primary"), kToDesktop);
    ASSERT_TRUE(old.WaitUntil([&] { return old.Stats().cutTexts == 1; }, kWaitMs)) << old.Error();
    EXPECT_EQ(old.Stats().lastCutText, kToDesktopLatin1);
    EXPECT_TRUE(old.Stats().extendedCuts.empty());

    // X to viewer: the first notify after the viewer's own text is the new
    // text's, so the viewer's text did not come back to it.
    ASSERT_NO_FATAL_FAILURE(XclipSet("clipboard", kFromDesktop));
    int notifies = 0;
    EXPECT_EQ(Receive(ext, &notifies), "\xD0\x81\xD0\xB6 \xF0\x9F\xA6\x94 caf\xC3\xA9\r\nx");
    EXPECT_EQ(notifies, 1) << "the viewer's own text was offered back to it";
    ASSERT_TRUE(old.WaitUntil([&] { return old.Stats().cutTexts == 2; }, kWaitMs)) << old.Error();
    EXPECT_EQ(old.Stats().lastCutText, "?? ? caf\xE9\nx");

    // Text selected in X (the primary selection) as well.
    ASSERT_NO_FATAL_FAILURE(XclipSet("primary", "\xE2\x82\xAC \xE4\xB8\xAD\xE6\x96\x87"));
    EXPECT_EQ(Receive(ext), "\xE2\x82\xAC \xE4\xB8\xAD\xE6\x96\x87");
    EXPECT_EQ(ext.Stats().cutTexts, 0u);
}

TEST_F(ClipboardEndToEnd, OversizedCompressedTextEndsOnlyItsConnection) {
    viewer::TestViewer& bystander = Join(true);
    viewer::TestViewer& old = Join(false);
    viewer::TestViewer& bad = Join(true);
    // 4 MiB of one letter compress to a few kilobytes, four times the limit.
    const std::string huge(4 << 20, 'a');
    ASSERT_TRUE(bad.SendRaw(viewer::ClipboardProvideText(huge)));
    EXPECT_TRUE(bad.WaitForClose(kWaitMs)) << bad.Error();
    EXPECT_TRUE(m_quirn->WaitForLog("extended clipboard message refused (too large)", kWaitMs)) << m_quirn->Log();

    ASSERT_NO_FATAL_FAILURE(XclipSet("clipboard", kFromDesktop));
    EXPECT_EQ(Receive(bystander), "\xD0\x81\xD0\xB6 \xF0\x9F\xA6\x94 caf\xC3\xA9\r\nx");
    ASSERT_TRUE(old.WaitUntil([&] { return old.Stats().cutTexts == 1; }, kWaitMs)) << old.Error();
    EXPECT_EQ(old.Stats().lastCutText, "?? ? caf\xE9\nx");
    for (viewer::TestViewer* client : {&bystander, &old}) {
        ASSERT_TRUE(client->RequestFullUpdate(false));
        EXPECT_TRUE(client->WaitForUpdate(kWaitMs)) << client->Error();
    }
}

}  // namespace
