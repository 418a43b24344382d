/*
 * Tests a list of owned items that is guarded for use from many threads: AddSafe appends at the
 * end, GetItemSafe(i) looks at position i, DeleteSafe(i) removes it and CountSafe counts what is
 * held, and a capacity given to the constructor makes AddSafe refuse new items while the list is
 * full. Items are TDadosSafeList objects that carry one of three payloads (custom
 * topic/data/table, a string or a byte dataset), chosen by how they were built. The threaded tests
 * check that the count never passes the capacity and that a single consumer taking index 0 sees
 * each produced item once and in each producer's order.
 */
#include "base/uGenericSafeList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

using namespace dorv;

namespace {

// Builds a string-payload item handed to the list as a unique_ptr, so AddSafe takes ownership of
// it.
std::unique_ptr<TDadosSafeList> item(const std::string& pText) {
  return std::make_unique<TDadosSafeList>(pText);
}

// Each payload left unset reads as empty, so a reader can tell which constructor built the item
// only by which payload holds data.
TEST(DadosSafeList, EachConstructorFillsOnePayload) {
  auto custom = TDadosSafeList::CreateDadosCustom("/IoT/ABC1/ERRO", "relato", "");
  EXPECT_EQ(custom->DadosCustom().Topic, "/IoT/ABC1/ERRO");
  EXPECT_EQ(custom->DadosCustom().Dados, "relato");
  EXPECT_EQ(custom->DadosCustom().Tabela, "");
  EXPECT_EQ(custom->String(), "");
  EXPECT_TRUE(custom->Dataset().empty());

  TDadosSafeList text(std::string("texto"));
  EXPECT_EQ(text.String(), "texto");
  EXPECT_EQ(text.DadosCustom().Topic, "");
  EXPECT_TRUE(text.Dataset().empty());

  TDadosSafeList bytes(std::vector<std::uint8_t>{0, 1, 255});
  EXPECT_EQ(bytes.Dataset(), (std::vector<std::uint8_t>{0, 1, 255}));
  EXPECT_EQ(bytes.String(), "");
}

TEST(GenericSafeList, IndexesOutOfRangeFindAndDeleteNothing) {
  TGenericSafeList list;
  EXPECT_EQ(list.GetItemSafe(0), nullptr);
  EXPECT_EQ(list.DeleteSafe(0), "");
  list.AddSafe(item("a"));
  list.AddSafe(item("b"));
  // A null item is not stored: the count stays at 2.
  list.AddSafe(nullptr);
  EXPECT_EQ(list.CountSafe(), 2);
  // With two items, index 2 is one past the end and -2 is negative; both, like 5, delete nothing
  // and return "".
  for (int index : {5, 2, -2}) {
    EXPECT_EQ(list.DeleteSafe(index), "");
    EXPECT_EQ(list.CountSafe(), 2);
  }
  EXPECT_EQ(list.GetItemSafe(2), nullptr);
  EXPECT_EQ(list.GetItemSafe(-1), nullptr);
}

TEST(GenericSafeList, KeepsArrivalOrderAndDeletesByIndex) {
  TGenericSafeList list;
  for (const char* text : {"a", "b", "c", "d"}) list.AddSafe(item(text));
  EXPECT_EQ(list.GetItemSafe(0)->String(), "a");
  EXPECT_EQ(list.DeleteSafe(1), "");
  ASSERT_EQ(list.CountSafe(), 3);
  EXPECT_EQ(list.GetItemSafe(0)->String(), "a");
  EXPECT_EQ(list.GetItemSafe(1)->String(), "c");
  EXPECT_EQ(list.GetItemSafe(2)->String(), "d");
  // Index -1 is not out of range here: it empties the whole list, as the count of 0 that follows
  // shows.
  EXPECT_EQ(list.DeleteSafe(-1), "");
  EXPECT_EQ(list.CountSafe(), 0);
  EXPECT_EQ(list.GetItemSafe(0), nullptr);
  list.AddSafe(item("e"));  // the list remains usable, and its destructor frees what is left
  EXPECT_EQ(list.GetItemSafe(0)->String(), "e");
}

// Refused items are the newest: the three already held stay in place, and a refusal returns false.
TEST(GenericSafeList, AListGivenACapacityRefusesTheNewestWhileFull) {
  TGenericSafeList list(3);
  std::vector<bool> added;
  for (const char* text : {"a", "b", "c", "d", "e"}) added.push_back(list.AddSafe(item(text)));
  EXPECT_EQ(added, (std::vector<bool>{true, true, true, false, false}));
  ASSERT_EQ(list.CountSafe(), 3);
  EXPECT_EQ(list.GetItemSafe(0)->String(), "a");
  EXPECT_EQ(list.GetItemSafe(2)->String(), "c");
  list.DeleteSafe(0);  // room for one more
  EXPECT_TRUE(list.AddSafe(item("f")));
  EXPECT_FALSE(list.AddSafe(item("g")));
  EXPECT_EQ(list.GetItemSafe(2)->String(), "f");
}

// The capacity holds against producers racing for the last places: each one
// gets a first run of its items in and no more.
TEST(GenericSafeList, ProducersRacingForTheLastPlacesNeverPassTheCapacity) {
  constexpr int kProducers = 4;
  constexpr int kItems = 500;
  constexpr int kCapacity = 100;
  TGenericSafeList list(kCapacity);
  std::vector<int> accepted(kProducers, 0);
  // A producer's flag stays 1 only while every item it got in was numbered 0, 1, 2, ... with no
  // gap.
  std::vector<int> prefix(kProducers, 1);  // not vector<bool>: each thread writes its own element
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int n = 0; n < kItems; ++n) {
        if (!list.AddSafe(item(std::to_string(n)))) continue;
        // accepted[p] is the number of items taken so far, so an accepted item n must equal it; if
        // items 0..24 go in, 25 is refused and 30 later goes in, 30 != 25 clears the flag.
        if (n != accepted[static_cast<size_t>(p)]) prefix[static_cast<size_t>(p)] = 0;
        ++accepted[static_cast<size_t>(p)];
      }
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(list.CountSafe(), kCapacity);
  int total = 0;
  for (int p = 0; p < kProducers; ++p) {
    total += accepted[static_cast<size_t>(p)];
    EXPECT_TRUE(prefix[static_cast<size_t>(p)]) << "producer " << p;
  }
  // The per-producer counts add up to exactly the capacity, so no refused call was also stored.
  EXPECT_EQ(total, kCapacity);
}

// Producers append while one consumer takes the oldest item and deletes it,
// the way the error recorder drains its queue.
TEST(GenericSafeList, ProducersAndOneConsumerSeeEveryItemOnce) {
  constexpr int kProducers = 4;
  constexpr int kItems = 500;
  TGenericSafeList list;
  // Counts producers still adding; the consumer keeps going until it reaches zero and the list is
  // empty, so items added by the last producer are still drained.
  std::atomic<int> producing{kProducers};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int n = 0; n < kItems; ++n)
        list.AddSafe(TDadosSafeList::CreateDadosCustom(std::to_string(p), std::to_string(n), ""));
      --producing;
    });
  }
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<int> lastPerProducer(kProducers, -1);
  bool inOrder = true;
  while (producing > 0 || list.CountSafe() > 0) {
    TDadosSafeList* oldest = list.GetItemSafe(0);
    if (!oldest) {
      std::this_thread::yield();
      continue;
    }
    // Copied out before DeleteSafe removes the item from the list, so nothing read from it is
    // needed afterwards.
    const TDadosCustom data = oldest->DadosCustom();
    list.DeleteSafe(0);
    seen.insert({data.Topic, data.Dados});
    // Topic holds the producer number and Dados its item number, so each producer's items must
    // arrive as last + 1.
    int& last = lastPerProducer[static_cast<size_t>(std::stoi(data.Topic))];
    if (std::stoi(data.Dados) != last + 1) inOrder = false;
    last = std::stoi(data.Dados);
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProducers * kItems));
  EXPECT_TRUE(inOrder);
}

}  // namespace
