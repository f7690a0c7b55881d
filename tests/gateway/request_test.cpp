// A request answers exactly once: finished, failed, moved, destroyed
// unanswered, in any order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "request.hpp"

namespace klov::gateway {
namespace {

// Collects what the callbacks are given, in order, so that a missing answer, a second one or a
// wrong order shows up in one vector comparison.
struct answers {
    std::vector<std::string> errors;  // "" for an answer that was ok

    pending_request make() {
        // The callback holds this, so the answers object must stay in place and outlive the
        // requests it makes.
        return pending_request(0, request_spec{},
                               [this](const exchange_result &r) { errors.push_back(r.ok ? "" : r.error); });
    }
};

TEST(Request, AnswersOnceWhateverBecomesOfIt) {
    exchange_result ok;
    ok.ok = true;
    struct step_case {
        const char *what;
        void (*run)(answers &, const exchange_result &);
        std::vector<std::string> expected;
    };
    const step_case cases[] = {
        {"finished", [](answers &a, const exchange_result &r) { a.make().finish(r); }, {""}},
        {"finished twice",
         [](answers &a, const exchange_result &r) {
             pending_request p = a.make();
             p.finish(r);
             p.fail("line busy");
         },
         {""}},
        {"destroyed unanswered", [](answers &a, const exchange_result &) { (void)a.make(); }, {"gateway stopping"}},
        {"moved, then the moved-to one fails",
         [](answers &a, const exchange_result &) {
             // At the end of the scope q is destroyed, then p. The moved-from p must stay silent,
             // or a second answer would follow "line lost".
             pending_request p = a.make();
             pending_request q(std::move(p));
             q.fail("line lost", "gone");
         },
         {"line lost"}},
        {"moved into a queue and left there",
         [](answers &a, const exchange_result &) {
             std::optional<pending_request> held;
             {
                 pending_request p = a.make();
                 held.emplace(std::move(p));
             }
             // The moved-from p has already gone without answering; destroying the held request
             // gives the one expected answer.
             held.reset();
         },
         {"gateway stopping"}},
        {"assigned over an unanswered one",
         [](answers &a, const exchange_result &r) {
             pending_request p = a.make();
             pending_request q = a.make();
             // The request p held goes unanswered here, which gives the first answer. finish then
             // answers the one taken over from q, hence the empty string second.
             p = std::move(q);
             p.finish(r);
         },
         {"gateway stopping", ""}},
    };
    for (const step_case &c : cases) {
        answers a;
        c.run(a, ok);
        EXPECT_EQ(a.errors, c.expected) << c.what;
    }
}

}  // namespace
}  // namespace klov::gateway
