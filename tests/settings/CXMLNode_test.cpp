/*
 * Exercises CXML as a tree in memory, without any file format: an ordered list of pairs and an
 * ordered list of children, both looked up without regard to ASCII case. Containers() starts with
 * a null entry at index 0, so children sit from index 1 on, and walks by name count matches from
 * 1. Values and children are separate: clearing or merging values leaves the children alone, and
 * Release empties the child entries but keeps the values. Several tests hold their own references
 * to children, so that they can compare objects by identity and look at them after the tree has
 * let go.
 */
#include "base/Exceptions.h"
#include "settings/CXML.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// A node with children named A, B, A.
struct ABA
{
    CXMLRef root = CXML::Create();
    // Kept as members so that a test can tell the two nodes named "A" apart by identity.
    CXMLRef a1 = CXML::Create("A"), b = CXML::Create("B"), a2 = CXML::Create("A");
    ABA()
    {
        root->InsertContainer(a1);
        root->InsertContainer(b);
        root->InsertContainer(a2);
    }
    // Skips the null entry at index 0. The result is a separate list, so it does not follow later
    // changes to the root.
    std::vector<CXMLRef> children() const { return {root->Containers().begin() + 1, root->Containers().end()}; }
};

TEST(CXMLNode, NewNodeIsEmpty)
{
    CXML node;
    EXPECT_EQ(node.Name(), "");
    EXPECT_EQ(node.GetKeyCount(), 0);
    EXPECT_EQ(node.GetContainerCount("A"), 0);
    EXPECT_EQ(node.GetContainer("A", 1), nullptr);
    // The null entry is there from the start, so the size is one more than the number of children.
    ASSERT_EQ(node.Containers().size(), 1u);
    EXPECT_EQ(node.Containers()[0], nullptr);
}

TEST(CXMLNode, WalkByNameIgnoresCase)
{
    ABA t;
    // The position counts nodes of that name, not all children: the second "A" is the third child.
    // Positions below 1 or past the last match give null.
    EXPECT_EQ(t.root->GetContainer("A", 2), t.a2);
    EXPECT_EQ(t.root->GetContainer("a", 1), t.a1);
    EXPECT_EQ(t.root->GetContainer("A", 3), nullptr);
    EXPECT_EQ(t.root->GetContainer("A", 0), nullptr);
    EXPECT_EQ(t.root->GetContainer("A", -1), nullptr);
    EXPECT_EQ(t.root->GetContainerCount("A"), 2);

    auto cameras = CXML::Create();
    // Comes first on purpose: matching by prefix would find "Cameras" before "Camera". Names have
    // to match in full.
    cameras->InsertContainer(CXML::Create("Cameras"));
    cameras->InsertContainer(CXML::Create("Camera"));
    EXPECT_EQ(cameras->GetContainer("camera", 1)->Name(), "Camera");
    EXPECT_EQ(cameras->GetContainerCount("CAMERA"), 1);
}

TEST(CXMLNode, RemoveReplaceInsert)
{
    {
        ABA t;
        t.root->removeContainer("A", 1);
        EXPECT_EQ(t.children(), (std::vector<CXMLRef>{t.b, t.a2}));
        // With a single "A" left there is no fifth match, and the call changes nothing.
        t.root->removeContainer("A", 5);
        EXPECT_EQ(t.children(), (std::vector<CXMLRef>{t.b, t.a2}));
    }
    {
        ABA t;
        t.root->removeContainer(t.b->Clone()); // equal content, another object
        EXPECT_EQ(t.children().size(), 3u);
        t.root->removeContainer(t.b);
        EXPECT_EQ(t.children(), (std::vector<CXMLRef>{t.a1, t.a2}));
    }
    {
        ABA t;
        auto x = CXML::Create("X");
        // The new node takes the place of the old one, so the order of the others stays.
        t.root->ReplaceContainer("B", 1, x);
        EXPECT_EQ(t.children(), (std::vector<CXMLRef>{t.a1, x, t.a2}));
        // No "B" is left after the first call, so this finds nothing to replace. The next call
        // does find X, but a null replacement is ignored and X stays.
        t.root->ReplaceContainer("B", 1, CXML::Create());
        t.root->ReplaceContainer("X", 1, nullptr);
        EXPECT_EQ(t.children(), (std::vector<CXMLRef>{t.a1, x, t.a2}));
    }
    {
        ABA t;
        t.root->InsertContainer(nullptr);
        EXPECT_EQ(t.children().size(), 3u);
        // The same object may be in the list twice; the tree then holds two references to it, not
        // a copy.
        t.root->InsertContainer(t.b);
        EXPECT_EQ(t.children(), (std::vector<CXMLRef>{t.a1, t.b, t.a2, t.b}));
        t.root->removeContainer(t.b); // the first position only
        EXPECT_EQ(t.children(), (std::vector<CXMLRef>{t.a1, t.a2, t.b}));
    }
}

TEST(CXMLNode, KeysIgnoreCaseKeepFirstSpellingAndInsertionOrder)
{
    CXML node;
    node.SetStringValue("RecordAll0", "1");
    node.SetStringValue("zeta", "z");
    node.SetStringValue("alpha", "a");
    EXPECT_EQ(node.GetStringValue("RECORDALL0"), "1");
    // A write under another spelling updates the text in place: the count stays at 3, and index 0
    // still shows "RecordAll0".
    node.SetStringValue("recordall0", "2");
    EXPECT_EQ(node.GetKeyCount(), 3);
    EXPECT_EQ(node.GetKeyByIndex(0), "RecordAll0");
    EXPECT_EQ(node.GetStringValue("RecordAll0"), "2");
    EXPECT_EQ(node.GetKeyByIndex(1), "zeta");
    EXPECT_EQ(node.GetKeyByIndex(2), "alpha");

    node.removeObject("nothing");
    EXPECT_EQ(node.GetKeyCount(), 3);
    node.removeObject("recordall0");
    EXPECT_FALSE(node.ObjectExists("RecordAll0"));
    // The index follows the shift of the later keys.
    EXPECT_EQ(node.GetStringValue("ALPHA"), "a");
    EXPECT_EQ(node.GetKeyByIndex(0), "zeta");

    // Folding is ASCII only: other letters keep their case.
    node.SetStringValue(QString::fromUtf8("Ä"), "upper");
    // If these letters were folded, this write would replace "upper" instead of adding a second
    // key.
    node.SetStringValue(QString::fromUtf8("ä"), "lower");
    EXPECT_EQ(node.GetStringValue(QString::fromUtf8("Ä")), "upper");
    EXPECT_EQ(node.GetStringValue(QString::fromUtf8("ä")), "lower");
}

TEST(CXMLNode, CloneIsDeepAndKeepsEncodedValues)
{
    auto root = CXML::Create("root");
    root->SetStringValue("k", "v");
    root->setEncryptedStringValue("pw", "secret");
    auto child = CXML::Create("Child");
    child->SetStringValue("ck", "cv");
    root->InsertContainer(child);
    // Inserted twice on purpose: the original shares one child between two positions, while the
    // clone gets a separate object for each.
    root->InsertContainer(child);

    const CXMLRef copy = root->Clone();
    EXPECT_EQ(copy->Name(), "root");
    // The raw text is the same, so a clone carries the encoded form, unlike InsertValues, which
    // stores the decoded text.
    EXPECT_EQ(copy->RawValue("pw"), root->RawValue("pw"));
    EXPECT_EQ(copy->GetStringValue("pw"), "secret");
    ASSERT_EQ(copy->GetContainerCount("child"), 2);
    EXPECT_NE(copy->GetContainer("Child", 1), copy->GetContainer("Child", 2));

    copy->SetStringValue("k", "changed");
    copy->GetContainer("Child", 1)->SetStringValue("ck", "changed");
    copy->InsertContainer(CXML::Create("More"));
    EXPECT_EQ(root->GetStringValue("k"), "v");
    EXPECT_EQ(child->GetStringValue("ck"), "cv");
    // The null entry and two children: what was added to the copy did not reach the original.
    EXPECT_EQ(root->Containers().size(), 3u);
    EXPECT_EQ(root->SaveToString(), root->Clone()->SaveToString());
}

TEST(CXMLNode, ReleaseEmptiesSubtreeAndWalksThenFail)
{
    auto root = CXML::Create();
    auto child = CXML::Create("C");
    auto grandchild = CXML::Create("G");
    child->InsertContainer(grandchild);
    root->InsertContainer(child);
    root->SetStringValue("k", "v");
    // Child entries are set to null rather than removed, so the list keeps its size of 2. The
    // release goes down the subtree, as the child's own entry shows, and the values stay.
    root->Release();
    ASSERT_EQ(root->Containers().size(), 2u);
    EXPECT_EQ(root->Containers()[1], nullptr);
    EXPECT_EQ(child->Containers()[1], nullptr);
    EXPECT_EQ(root->GetStringValue("k"), "v");
    // A walk starts at index 1 and throws on the null it meets there; the null at index 0 does not
    // disturb it. Removing by object, at the end, tolerates such entries.
    EXPECT_THROW(root->GetContainerCount("C"), NilObjectException);
    EXPECT_THROW(root->GetContainer("C", 1), NilObjectException);
    EXPECT_THROW(root->Clone(), NilObjectException);
    EXPECT_NO_THROW(root->removeContainer(child));
}

TEST(CXMLNode, ValueUtilities)
{
    CXML node;
    node.SetStringValue("a", "1");
    node.SetStringValue("b", "2");
    node.InsertContainer(CXML::Create("C"));
    // An index of -1, or one equal to the number of keys, is out of range but does not throw.
    EXPECT_EQ(node.GetKeyByIndex(-1), "");
    EXPECT_EQ(node.GetKeyByIndex(2), "");
    EXPECT_TRUE(node.ObjectExists("A"));

    CXML source;
    source.setEncryptedStringValue("pw", "secret");
    source.SetStringValue("a", "from source");
    // Merges by key: "a" takes the source's text, "pw" is added, and "b" and the children stay.
    node.InsertValues(source);
    EXPECT_EQ(node.RawValue("pw"), QByteArray("secret")); // copied decoded, as plain text
    EXPECT_EQ(node.GetStringValue("a"), "from source");
    EXPECT_EQ(node.GetStringValue("b"), "2");
    EXPECT_EQ(node.GetContainerCount("C"), 1);

    node.DeleteObjects();
    EXPECT_EQ(node.GetKeyCount(), 0);
    EXPECT_FALSE(node.ObjectExists("a"));
    EXPECT_EQ(node.GetContainerCount("C"), 1);
    // The name has to be usable again after the deletion, including lookup in another case.
    node.SetStringValue("a", "again");
    EXPECT_EQ(node.GetStringValue("A"), "again");
}

TEST(CXMLNode, RevisionChangesWithEveryValueChangeAndOnlyThen)
{
    const CXMLRef node = CXML::Create("Camera");
    uint64_t seen = node->Revision();
    // Each step changes a value (the same one again counts: a reader cannot tell) and draws a new revision.
    const std::vector<std::pair<const char*, std::function<void()>>> changes{
        {"set", [&] { node->SetBooleanValue("DoPreroll0", true); }},
        {"set again, other case", [&] { node->SetBooleanValue("doPREROLL0", false); }},
        {"set the same value", [&] { node->SetBooleanValue("DoPreroll0", false); }},
        {"remove", [&] { node->removeObject("DoPreroll0"); }},
        {"delete all", [&] { node->DeleteObjects(); }},
        {"insert from another", [&] {
             CXML other;
             other.SetStringValue("Name", "Porch");
             node->InsertValues(other);
         }},
    };
    // The steps run in order and build on each other. By "delete all" the key has already been
    // removed, so clearing an empty node draws a new revision too.
    for (const auto& [what, change] : changes) {
        change();
        EXPECT_NE(node->Revision(), seen) << what;
        seen = node->Revision();
    }
    // Reads, a missing key's removal and the children leave it.
    (void)node->GetStringValue("Name");
    (void)node->ObjectExists("Enabled");
    node->removeObject("Enabled");
    node->InsertContainer(CXML::Create("Child"));
    EXPECT_EQ(node->Revision(), seen);
    // No other node, a clone included, shows the same revision.
    EXPECT_NE(node->Clone()->Revision(), seen);
    // Revisions differ between nodes and not just within one, so even two new nodes with the same
    // name and no values can be told apart by revision.
    EXPECT_NE(CXML::Create("Camera")->Revision(), seen);
}

} // namespace
