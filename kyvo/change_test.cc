// Changing and removing records through typed tables and typed queries: Table<T>::Update,
// Delete and Upsert, Query<T>::Delete and Update.
//
// First a model run: long random sequences of every operation through one typed table
// with a secondary index, compared after every step with a std::map, reopened with the
// checker run on the file now and then, keys first entered rising, falling or shuffled.
// Then chosen cases: the errors, key changes, refused values leaving everything as it
// was, columns the record type does not hold, time series.
#include "kyvo/table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kyvo/core/index/btree/primary.h"
#include "kyvo/db.h"
#include "kyvo/mapping/convert.h"
#include "kyvo/mapping/internal.h"
#include "kyvo/testing/person_records.h"
#include "kyvo/testing/typed_db_test.h"
#include "tools/kyvo/check/checker.h"

namespace kyvo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Qty is an int16 column: values beyond its range are refused.
struct Item : BaseModel {
  std::string Name;
  std::int64_t Qty = 0;
};
KYVO_RECORD(Item, KYVO_EMBED(BaseModel), KYVO_FIELD(Name, "16byte"), KYVO_FIELD(Qty, "2byte"));

// Item with one more column, Tag, that Item does not know.
struct TaggedItem : BaseModel {
  std::string Name;
  std::int64_t Qty = 0;
  std::string Tag;
};
KYVO_RECORD(TaggedItem, KYVO_EMBED(BaseModel), KYVO_FIELD(Name, "16byte"),
            KYVO_FIELD(Qty, "2byte"), KYVO_FIELD(Tag, "16byte"));

struct Reading : TimeSeriesModel {
  std::int64_t Value = 0;
};
KYVO_RECORD(Reading, KYVO_EMBED(TimeSeriesModel), KYVO_FIELD(Value));

// Holds no key: the table gets an implicit "_id" column.
struct Note {
  std::string Text;
};
KYVO_RECORD(Note, KYVO_FIELD(Text, "16byte"));

struct Stored {
  std::string name;
  std::int64_t qty = 0;
  bool operator==(const Stored&) const = default;
};
using Model = std::map<std::uint64_t, Stored>;

Item MakeItem(std::uint64_t id, std::string name, std::int64_t qty) {
  Item it;
  it.ID = id;
  it.Name = std::move(name);
  it.Qty = qty;
  return it;
}

class ChangeTest : public testing::TypedDbTest {
 protected:
  Table<Item> Items() {
    Table<Item> t = Use<Item>("items");
    return t;
  }

  // Every stored item equals the model, in key order, and the secondary index on Qty
  // finds the same records as the model for `qty`.
  void ExpectMatches(const Table<Item>& t, const Model& model, std::int64_t qty,
                     const std::string& step) {
    Result<std::vector<Item>> all = t.FindAll();
    ASSERT_TRUE(all) << step << ": " << all.error().message();
    Model read;
    for (const Item& it : *all) read[it.ID] = Stored{it.Name, it.Qty};
    ASSERT_EQ(read, model) << step;
    Result<std::uint64_t> count = t.Query().Count();
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, model.size()) << step;
    EXPECT_EQ(kyvo::internal::CoreTable(t).TotalRows(), model.size()) << step;
    Result<std::vector<Item>> byQty = t.Where("Qty", "=", qty).Find();
    ASSERT_TRUE(byQty) << step;
    std::vector<std::uint64_t> got;
    for (const Item& it : *byQty) got.push_back(it.ID);
    std::sort(got.begin(), got.end());
    std::vector<std::uint64_t> want;
    for (const auto& [id, s] : model) {
      if (s.qty == qty) want.push_back(id);
    }
    ASSERT_EQ(got, want) << step << ": index on Qty for " << qty;
  }

  void Reopen() {
    ASSERT_TRUE(db_->Close());
    db_.reset();
    Result<std::vector<std::string>> problems = cli::check::CheckDatabase(DbPath());
    ASSERT_TRUE(problems) << problems.error().message();
    EXPECT_THAT(*problems, ElementsAre());
    Result<DB> db = Open(DbPath());
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
  }
};

enum class KeyOrder { kRising, kFalling, kShuffled };

class ChangeModelTest : public ChangeTest, public ::testing::WithParamInterface<KeyOrder> {};

TEST_P(ChangeModelTest, RandomOperationsAgreeWithAMap) {
  constexpr std::uint64_t kKeys = 300;  // keys 1..kKeys; automatic keys may go beyond
  constexpr int kSteps = 1500;
  constexpr int kReopenEvery = 300;
  std::mt19937_64 rng(0x6b79766f + static_cast<int>(GetParam()));
  auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  auto qtyOf = [&] { return static_cast<std::int64_t>(pick(0, 20)) - 10; };
  auto nameOf = [&] { return "n" + std::to_string(pick(0, 999999)); };

  Model model;
  {
    Table<Item> t = Items();
    ASSERT_TRUE(t.CreateIndex("by_qty", "Qty"));
    // Half the keys first, in the parameter's order.
    std::vector<std::uint64_t> keys(kKeys / 2);
    std::iota(keys.begin(), keys.end(), 1);
    for (auto& k : keys) k *= 2;
    if (GetParam() == KeyOrder::kFalling) std::reverse(keys.begin(), keys.end());
    if (GetParam() == KeyOrder::kShuffled) std::shuffle(keys.begin(), keys.end(), rng);
    for (std::uint64_t k : keys) {
      Item it = MakeItem(k, nameOf(), qtyOf());
      ASSERT_TRUE(t.Insert(&it));
      model[k] = Stored{it.Name, it.Qty};
    }
  }

  for (int step = 0; step < kSteps; ++step) {
    if (step % kReopenEvery == kReopenEvery - 1) {
      ASSERT_NO_FATAL_FAILURE(Reopen()) << step;
    }
    Table<Item> t = Items();
    const std::uint64_t key = pick(1, kKeys);
    const bool held = model.contains(key);
    const std::string name = nameOf();
    const std::int64_t qty = qtyOf();
    std::string what;
    switch (pick(0, 7)) {
      case 0: {  // insert with a given key, or an automatic one
        what = "insert";
        Item it = MakeItem(pick(0, 3) == 0 ? 0 : key, name, qty);
        const bool automatic = it.ID == 0;
        Status st = t.Insert(&it);
        if (!automatic && held) {
          ASSERT_FALSE(st) << step;
          EXPECT_TRUE(Is(st.error(), core::index::btree::ErrDuplicateKey)) << st.error().message();
        } else {
          ASSERT_TRUE(st) << step << ": " << st.error().message();
          ASSERT_FALSE(model.contains(it.ID)) << step << ": automatic key repeats " << it.ID;
          model[it.ID] = Stored{name, qty};
        }
        break;
      }
      case 1: {  // update by key
        what = "update";
        Status st = t.Update(MakeItem(key, name, qty));
        if (held) {
          ASSERT_TRUE(st) << step << ": " << st.error().message();
          model[key] = Stored{name, qty};
        } else {
          ASSERT_FALSE(st) << step;
          EXPECT_TRUE(Is(st.error(), ErrNotFound)) << st.error().message();
        }
        break;
      }
      case 2: {  // delete by key
        what = "delete";
        Result<bool> gone = t.Delete(key);
        ASSERT_TRUE(gone) << step << ": " << gone.error().message();
        EXPECT_EQ(*gone, held) << step;
        model.erase(key);
        break;
      }
      case 3: {  // upsert
        what = "upsert";
        Item it = MakeItem(key, name, qty);
        ASSERT_TRUE(t.Upsert(&it)) << step;
        model[key] = Stored{name, qty};
        break;
      }
      case 4: {  // query delete of one Qty value (through the secondary index)
        what = "query delete";
        Result<std::uint64_t> n = t.Where("Qty", "=", qty).Delete();
        ASSERT_TRUE(n) << step << ": " << n.error().message();
        std::uint64_t want = 0;
        for (auto it = model.begin(); it != model.end();) {
          if (it->second.qty == qty) {
            it = model.erase(it);
            ++want;
          } else {
            ++it;
          }
        }
        EXPECT_EQ(*n, want) << step;
        break;
      }
      case 5: {  // query update of a key range: rename, and move Qty
        what = "query update";
        const std::uint64_t hi = key + pick(0, 20);
        Result<std::uint64_t> n = t.Where("ID", ">=", key).Where("ID", "<=", hi).Update(
            [&](Item& it) {
              it.Name = name;
              it.Qty = -it.Qty;
            });
        ASSERT_TRUE(n) << step << ": " << n.error().message();
        std::uint64_t want = 0;
        for (auto it = model.lower_bound(key); it != model.end() && it->first <= hi; ++it) {
          const Stored next{name, -it->second.qty};
          want += next == it->second ? 0 : 1;
          it->second = next;
        }
        EXPECT_EQ(*n, want) << step;
        break;
      }
      case 6: {  // key change through a query update
        what = "key change";
        const std::uint64_t to = pick(1, kKeys);
        Result<std::uint64_t> n =
            t.Where("ID", "=", key).Update([&](Item& it) { it.ID = to; });
        if (!held || to == key) {
          ASSERT_TRUE(n) << step;
          EXPECT_EQ(*n, 0u) << step;
        } else if (model.contains(to)) {
          ASSERT_FALSE(n) << step;
          EXPECT_TRUE(Is(n.error(), core::index::btree::ErrDuplicateKey)) << n.error().message();
        } else {
          ASSERT_TRUE(n) << step << ": " << n.error().message();
          EXPECT_EQ(*n, 1u) << step;
          model[to] = model[key];
          model.erase(key);
        }
        break;
      }
      default: {  // a value out of range, through each way in: nothing changes
        what = "refused value";
        Item it = MakeItem(key, name, 40000);
        EXPECT_FALSE(t.Update(it));
        EXPECT_FALSE(t.Upsert(&it));
        Result<std::uint64_t> n = t.Query().Update([](Item& i) { i.Qty = -40000; });
        if (!model.empty()) {
          ASSERT_FALSE(n) << step;
          EXPECT_TRUE(Is(n.error(), ErrValueOutOfRange)) << n.error().message();
        }
        break;
      }
    }
    ASSERT_NO_FATAL_FAILURE(ExpectMatches(t, model, qty, std::to_string(step) + " " + what));
  }
  ASSERT_NO_FATAL_FAILURE(Reopen());
  ASSERT_NO_FATAL_FAILURE(ExpectMatches(Items(), model, 0, "end"));
}

INSTANTIATE_TEST_SUITE_P(KeyOrders, ChangeModelTest,
                         ::testing::Values(KeyOrder::kRising, KeyOrder::kFalling,
                                           KeyOrder::kShuffled),
                         [](const ::testing::TestParamInfo<KeyOrder>& info) -> std::string {
                           switch (info.param) {
                             case KeyOrder::kRising:
                               return "Rising";
                             case KeyOrder::kFalling:
                               return "Falling";
                             default:
                               return "Shuffled";
                           }
                         });

TEST_F(ChangeTest, MissingKeysAndAutomaticKeys) {
  Table<Item> t = Items();
  Status st = t.Update(MakeItem(7, "x", 1));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNotFound));
  EXPECT_THAT(st.error().message(), HasSubstr("kyvo: update: "));
  Result<bool> gone = t.Delete(7);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  // Upsert of a record with key 0 inserts under the automatic key and writes it back.
  Item a = MakeItem(0, "a", 1);
  ASSERT_TRUE(t.Upsert(&a));
  EXPECT_EQ(a.ID, 1u);
  Item b = MakeItem(1, "b", 2);
  ASSERT_TRUE(t.Upsert(&b));  // key 1 is held: an update
  Item c = MakeItem(5, "c", 3);
  ASSERT_TRUE(t.Upsert(&c));  // key 5 is not: an insert under it
  Result<std::vector<Item>> all = t.FindAll();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Name, "b");
  EXPECT_EQ((*all)[1].ID, 5u);

  // A deleted key can be inserted again.
  ASSERT_TRUE(*t.Delete(5));
  Item again = MakeItem(5, "again", 4);
  ASSERT_TRUE(t.Insert(&again));
  EXPECT_EQ(kyvo::internal::CoreTable(t).TotalRows(), 2u);
  EXPECT_EQ(kyvo::internal::CoreTable(t).RowsInserted(), 3u);
}

TEST_F(ChangeTest, KeyChangesThroughAQueryMoveRecordsOrFailWhole) {
  Table<Item> t = Items();
  ASSERT_TRUE(t.CreateIndex("by_qty", "Qty"));
  for (std::uint64_t k = 1; k <= 5; ++k) {
    Item it = MakeItem(k, "i" + std::to_string(k), static_cast<std::int64_t>(k));
    ASSERT_TRUE(t.Insert(&it));
  }
  // Moving 1..2 to 101..102: the records leave their keys and keep their values.
  Result<std::uint64_t> n = t.Where("ID", "<=", 2).Update([](Item& it) { it.ID += 100; });
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2u);
  Result<std::vector<Item>> moved = t.Where("Qty", "<=", 2).OrderBy("ID").Find();
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->size(), 2u);
  EXPECT_EQ((*moved)[0].ID, 101u);
  EXPECT_EQ((*moved)[0].Name, "i1");
  EXPECT_EQ((*moved)[1].ID, 102u);

  // Moving 3..5 all onto key 50: the second lands on the first one's new key, and the
  // whole update is undone, the first move included.
  n = t.Where("ID", ">=", 3).Where("ID", "<=", 5).Update([](Item& it) { it.ID = 50; });
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), core::index::btree::ErrDuplicateKey)) << n.error().message();
  // Moving 3 onto 4, which another record holds, fails too.
  n = t.Where("ID", "=", 3).Update([](Item& it) { it.ID = 4; });
  ASSERT_FALSE(n);
  Result<std::vector<Item>> all = t.FindAll();
  ASSERT_TRUE(all);
  std::vector<std::uint64_t> keys;
  for (const Item& it : *all) keys.push_back(it.ID);
  EXPECT_THAT(keys, ElementsAre(3, 4, 5, 101, 102));
  ASSERT_NO_FATAL_FAILURE(Reopen());
}

TEST_F(ChangeTest, RefusedValuesChangeNothing) {
  Table<Item> t = Items();
  ASSERT_TRUE(t.CreateIndex("by_qty", "Qty"));
  for (std::uint64_t k = 1; k <= 3; ++k) {
    Item it = MakeItem(k, "i", 10);
    ASSERT_TRUE(t.Insert(&it));
  }
  struct Case {
    const char* what;
    std::function<Status()> run;
  };
  const std::vector<Case> cases = {
      {"Update", [&] { return t.Update(MakeItem(2, "i", 70000)); }},
      {"Upsert of a held key",
       [&] {
         Item it = MakeItem(2, "i", -70000);
         return t.Upsert(&it);
       }},
      {"Upsert of a new key",
       [&] {
         Item it = MakeItem(9, "i", 70000);
         return t.Upsert(&it);
       }},
      {"Update of a too long name",
       [&] { return t.Update(MakeItem(2, "a name longer than sixteen bytes", 1)); }},
      // The first two records change fine, the third is refused: they are put back.
      {"query Update",
       [&]() -> Status {
         Result<std::uint64_t> n =
             t.Query().Update([](Item& it) { it.Qty = it.ID == 3 ? 40000 : 11; });
         if (!n) return Fail(n.error());
         return {};
       }},
  };
  for (const Case& c : cases) {
    const Status st = c.run();
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(Is(st.error(), ErrValueOutOfRange)) << c.what << ": " << st.error().message();
    Result<std::vector<Item>> all = t.FindAll();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u) << c.what;
    for (const Item& it : *all) EXPECT_EQ(it.Qty, 10) << c.what;
    Result<std::uint64_t> byQty = t.Where("Qty", "=", 10).Count();
    ASSERT_TRUE(byQty);
    EXPECT_EQ(*byQty, 3u) << c.what;
  }
  ASSERT_NO_FATAL_FAILURE(Reopen());
}

TEST_F(ChangeTest, ColumnsTheTypedTableDoesNotKnowKeepTheirValues) {
  // The Item table is made first; TaggedItem then adds Tag under it.
  Table<Item> t = Items();
  {
    Table<TaggedItem> tagged = Use<TaggedItem>("items");
    TaggedItem it;
    it.ID = 1;
    it.Name = "a";
    it.Qty = 1;
    it.Tag = "keep";
    ASSERT_TRUE(tagged.Insert(&it));
  }
  ASSERT_TRUE(t.Update(MakeItem(1, "b", 2)));
  Result<std::uint64_t> n = t.Query().Update([](Item& it) { it.Qty = 3; });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  // A record the change leaves as it was is not counted.
  n = t.Query().Update([](Item& it) { it.Qty = 3; });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  Result<std::vector<TaggedItem>> all = Use<TaggedItem>("items").FindAll();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Name, "b");
  EXPECT_EQ((*all)[0].Qty, 3);
  EXPECT_EQ((*all)[0].Tag, "keep");
}

TEST_F(ChangeTest, ImplicitKeysStayWithTheirRecords) {
  Table<Note> t = Use<Note>("notes");
  for (const char* text : {"a", "b", "c"}) {
    Note note;
    note.Text = text;
    ASSERT_TRUE(t.Insert(&note));
  }
  Status st = t.Update(Note{"x"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNoKeyField));
  ASSERT_TRUE(*t.Delete(2));
  Result<std::uint64_t> n = t.Where("Text", "=", "c").Update([](Note& note) { note.Text = "z"; });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  Note d{"d"};
  ASSERT_TRUE(t.Upsert(&d));  // no key to look up: an insert
  Result<std::vector<Note>> all = t.FindAll();
  ASSERT_TRUE(all);
  std::vector<std::string> texts;
  for (const Note& note : *all) texts.push_back(note.Text);
  EXPECT_THAT(texts, ElementsAre("a", "z", "d"));
  // The "_id" of the changed record is still 3.
  Result<std::vector<Note>> three = t.Where("_id", "=", 3).Find();
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 1u);
  EXPECT_EQ((*three)[0].Text, "z");
}

TEST_F(ChangeTest, TimeSeriesChangesThroughQueriesOnly) {
  Table<Reading> t = Use<Reading>("readings");
  for (std::int64_t v = 1; v <= 6; ++v) {
    Reading r;
    r.TS = 100;  // keys of a time series may repeat
    r.Value = v;
    ASSERT_TRUE(t.Insert(&r));
  }
  Reading r;
  r.TS = 100;
  Status st = t.Update(r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNoUniqueKey));
  Result<bool> gone = t.Delete(100);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrNoUniqueKey));
  EXPECT_FALSE(t.Upsert(&r));

  Result<std::uint64_t> n = t.Where("Value", "<=", 2).Delete();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2u);
  n = t.Where("Value", ">", 4).Update([](Reading& x) { x.Value *= 10; });
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2u);
  ASSERT_NO_FATAL_FAILURE(Reopen());
  Table<Reading> again = Use<Reading>("readings");
  Result<std::vector<Reading>> all = again.Query().OrderBy("Value").Find();
  ASSERT_TRUE(all);
  std::vector<std::int64_t> values;
  for (const Reading& x : *all) values.push_back(x.Value);
  EXPECT_THAT(values, ElementsAre(3, 4, 50, 60));
  EXPECT_EQ(kyvo::internal::CoreTable(again).TotalRows(), 4u);
}

TEST_F(ChangeTest, ADroppedTableRefusesChanges) {
  Table<Item> t = Items();
  Item it = MakeItem(1, "a", 1);
  ASSERT_TRUE(t.Insert(&it));
  ASSERT_TRUE(DropTable(*db_, "items"));
  Status st = t.Update(it);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), core::ErrTableDropped)) << st.error().message();
  Result<bool> gone = t.Delete(1);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), core::ErrTableDropped));
  st = t.Upsert(&it);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), core::ErrTableDropped));
  Result<std::uint64_t> n = t.Query().Delete();
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), core::ErrTableDropped));
  ASSERT_NO_FATAL_FAILURE(Reopen());
}

TEST_F(ChangeTest, ChangesInARolledBackTransactionAreGone) {
  Table<Item> t = Items();
  for (std::uint64_t k = 1; k <= 4; ++k) {
    Item it = MakeItem(k, "i", 1);
    ASSERT_TRUE(t.Insert(&it));
  }
  ASSERT_TRUE(db_->Commit());
  ASSERT_TRUE(db_->Begin());
  ASSERT_TRUE(*t.Delete(1));
  ASSERT_TRUE(t.Update(MakeItem(2, "changed", 2)));
  Item up = MakeItem(9, "new", 3);
  ASSERT_TRUE(t.Upsert(&up));
  ASSERT_TRUE(t.Query().Update([](Item& it) { it.ID += 10; }));
  ASSERT_TRUE(db_->Rollback());
  Result<std::vector<Item>> all = Items().FindAll();
  ASSERT_TRUE(all);
  std::vector<std::uint64_t> keys;
  for (const Item& it : *all) {
    keys.push_back(it.ID);
    EXPECT_EQ(it.Name, "i");
  }
  EXPECT_THAT(keys, ElementsAre(1, 2, 3, 4));
  ASSERT_NO_FATAL_FAILURE(Reopen());
}

}  // namespace
}  // namespace kyvo
