/*
 * Fills hook lists with small recording lambdas, fires them, and compares which hooks ran, in what
 * order and with what result. The auth and source lists must stop at the first deciding hook,
 * while a plain list must run them all. The last tests cover changes to a list: hooks added during
 * a Trigger, and hooks removed by the plugin that owned them.
 */
#include "halvec/hook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvec/testing/case_name.h"

namespace halvec {
namespace {

// Two different errors let a case tell which refusal came back: with ErrSecond added before
// ErrFirst, ErrSecond must be returned.
const Error ErrFirst = Error::New("first refusal");
const Error ErrSecond = Error::New("second refusal");

struct AuthCase {
  const char* name;
  std::vector<Error> results;  // what each hook returns, in the order added
  Error want;
  std::vector<int> called;  // the hooks that run, in order
};

class AuthTrigger : public ::testing::TestWithParam<AuthCase> {};

TEST_P(AuthTrigger, StopsAtTheFirstRefusal) {
  const AuthCase& c = GetParam();
  AuthHookList list;
  std::vector<int> called;
  std::vector<std::string> signs;
  for (std::size_t i = 0; i < c.results.size(); ++i) {
    Error result = c.results[i];
    // The index and result are captured by value because both loop variables are gone by the time
    // Trigger runs.
    list.AddHook([&, i, result](const std::string& sign) {
      called.push_back(static_cast<int>(i));
      signs.push_back(sign);
      return result;
    });
  }
  // Firing twice shows that hooks stay in the list, and that an empty sign is still put to the
  // hooks and not refused beforehand.
  for (const std::string sign : {"", "abc123"}) {
    called.clear();
    signs.clear();
    Error got = list.Trigger(sign);
    EXPECT_TRUE(got == c.want) << "sign \"" << sign << "\" gave \"" << got.Text() << "\"";
    EXPECT_EQ(called, c.called);
    for (const auto& s : signs) EXPECT_EQ(s, sign);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AuthTrigger,
    ::testing::Values(AuthCase{"EmptyListGrants", {}, Error(), {}},
                      AuthCase{"AllPass", {Error(), Error(), Error()}, Error(), {0, 1, 2}},
                      AuthCase{"FirstRefuses", {ErrFirst, Error()}, ErrFirst, {0}},
                      AuthCase{"MiddleRefusesLaterNotAsked", {Error(), ErrSecond, ErrFirst}, ErrSecond, {0, 1}},
                      AuthCase{"LastRefuses", {Error(), Error(), ErrFirst}, ErrFirst, {0, 1, 2}}),
    halvec::testing::CaseName());

TEST(SourceHookList, TrueWhenAnyHookCanBringTheStream) {
  struct Case {
    const char* name;
    std::vector<bool> results;
    bool want;
    std::vector<int> called;
  };
  // The called column proves the early stop: {true, false} runs hook 0 only, while {false, false,
  // true} has to ask all three.
  const Case cases[] = {
      {"empty", {}, false, {}},
      {"none", {false, false}, false, {0, 1}},
      {"first", {true, false}, true, {0}},
      {"last", {false, false, true}, true, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceHookList list;
    std::vector<int> called;
    for (std::size_t i = 0; i < c.results.size(); ++i) {
      list.AddHook([&, i, r = c.results[i]](const std::string& path) {
        EXPECT_EQ(path, "live/test");
        called.push_back(static_cast<int>(i));
        return r;
      });
    }
    EXPECT_EQ(list.Trigger("live/test"), c.want);
    EXPECT_EQ(called, c.called);
  }
}

TEST(HookList, CallsEveryHookInOrderWithTheArgument) {
  HookList<bool> list;
  std::vector<std::string> calls;
  for (const char* name : {"a", "b", "c"}) {
    list.AddHook([&calls, name](bool on) { calls.push_back(std::string(name) + (on ? "+" : "-")); });
  }
  list.Trigger(true);
  list.Trigger(false);
  EXPECT_EQ(calls, (std::vector<std::string>{"a+", "b+", "c+", "a-", "b-", "c-"}));
}

TEST(HookList, EmptyListDoesNothing) {
  HookList<bool> list;
  list.Trigger(true);  // must neither crash nor call anything
  // The vector is created by the first AddHook, so a list never added to has a null snapshot,
  // which Trigger must check.
  EXPECT_EQ(list.Snapshot(), nullptr);
}

TEST(HookList, HookAddedWhileFiringRunsFromTheNextTrigger) {
  // Trigger works on a copy of the list, so a hook may add hooks (plugins do
  // while others fire) without disturbing the running Trigger.
  HookList<int> list;
  std::vector<int> seen;
  list.AddHook([&](int n) {
    seen.push_back(n);
    // Adding from inside a hook does not deadlock, because Snapshot releases the mutex before any
    // hook runs. Trigger(2) then records 2 from this hook and 100 + 2 = 102 from the added one.
    if (n == 1) list.AddHook([&](int m) { seen.push_back(100 + m); });
  });
  list.Trigger(1);
  EXPECT_EQ(seen, (std::vector<int>{1}));
  list.Trigger(2);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 102}));
}

// Stopping a plugin takes out exactly the hooks its run function added, from
// every list, and keeps the others in their order.
TEST(HookOwner, RemovesThePluginsHooksFromEveryList) {
  // Each hook appends its digit to the number, so the result shows both which hooks ran and their
  // order: 1, 2, 3, 4 would give 1234, and without A's hooks it is 23.
  HookList<int&> list;
  AuthHookList auth;
  auto add = [&](std::string_view owner, int value) {
    // Without a HookOwner in scope the hook is recorded under an empty owner, so removing A or B
    // never takes it.
    if (owner.empty()) return list.AddHook([value](int& v) { v = v * 10 + value; });
    HookOwner scope(owner);
    list.AddHook([value](int& v) { v = v * 10 + value; });
    auth.AddHook([](const std::string&) { return Error::New("refused"); });
  };
  add("A", 1);
  add("", 2);
  add("B", 3);
  add("A", 4);
  EXPECT_EQ(HookOwner::Current(), "");
  AnyHookList::RemoveEveryHookOf("A");
  int out = 0;
  list.Trigger(out);
  EXPECT_EQ(out, 23);
  EXPECT_EQ(auth.Snapshot()->size(), 1u);
  AnyHookList::RemoveEveryHookOf("B");
  out = 0;
  list.Trigger(out);
  EXPECT_EQ(out, 2);
  // Removal leaves an empty vector here, not a null pointer, and that also grants access.
  EXPECT_FALSE(auth.Trigger("any"));
  // Hooks added after a removal are kept apart from the old ones.
  {
    HookOwner scope("A");
    list.AddHook([](int& v) { v = v * 10 + 5; });
  }
  // B has no hooks left, so nothing may change: 2 and then the new 5 give 25. This would fail if
  // the owners fell out of step with the hooks.
  AnyHookList::RemoveEveryHookOf("B");
  out = 0;
  list.Trigger(out);
  EXPECT_EQ(out, 25);
}

}  // namespace
}  // namespace halvec
