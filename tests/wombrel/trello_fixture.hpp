// A Trello connector in-process, pointed at a fake Trello on loopback.
#pragma once

#include "co_run.hpp"
#include "fake_service.hpp"
#include "veltrane/wombrel/trello_connector.hpp"

#include <gtest/gtest.h>

namespace veltrane::test {

inline constexpr const char* test_key = "k3yQ7wX9a8b7c6d5";
inline constexpr const char* test_token = "t0kZ2vB4e3f2a1b0";

class TrelloFixture : public ::testing::Test {
protected:
    FakeService trello;
    wombrel::TrelloConnector connector{test_key, test_token, trello.base_url() + "/1"};

    // The decoded query of a request, in order.
    static Fields query(const RecordedRequest& r) { return r.query_fields(); }
    // The query a request should carry: the tool's entries, then key and token.
    static Fields with_auth(Fields fields) {
        fields.emplace_back("key", test_key);
        fields.emplace_back("token", test_token);
        return fields;
    }
};

}  // namespace veltrane::test
