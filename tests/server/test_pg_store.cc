// What only the PostgreSQL store has to get right: passwords kept out of every
// message, schema creation racing between instances, a foreign or newer
// schema refused, connections that die under it, and an insert repeated
// after its reply was lost. The behaviour both stores share is tested once,
// for both, by the storage and HTTP groups.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "server/pg_store.h"
#include "server/pg_test_db.h"
#include "server/store.h"

namespace {

TEST(PgUri, PasswordNeverShown) {
    struct Case {
        const char* uri;
        const char* shown;
    };
    const Case cases[] = {
        {"postgresql://app:s3cret@db.example:5432/results", "postgresql://app@db.example:5432/results"},
        {"postgres://app:s3cret@db.example/results?sslmode=require", "postgres://app@db.example/results?sslmode=require"},
        {"postgresql://app@db.example/results", "postgresql://app@db.example/results"},
        {"postgresql:///results?host=/run/pg&password=s3cret&user=app", "postgresql:///results?host=/run/pg&user=app"},
        // libpq decodes query keys, so an encoded key is a password too.
        {"postgresql:///results?pass%77ord=s3cret", "postgresql:///results"},
        // A raw '/' or '@' inside the password: cut at the last '@'.
        {"postgresql://app:s3c/r@t@db.example/results", "postgresql://app@db.example/results"},
        {"postgresql://:s3cret@db.example/results", "postgresql://@db.example/results"},
        {"results.db", "results.db"},
        {"/var/lib/quillmoth/pass:word@x.db", "/var/lib/quillmoth/pass:word@x.db"},
    };
    for (const Case& c : cases) EXPECT_EQ(redact_db_uri(c.uri), c.shown) << c.uri;
    EXPECT_TRUE(is_postgres_uri("postgres://x"));
    EXPECT_TRUE(is_postgres_uri("postgresql://x"));
    EXPECT_FALSE(is_postgres_uri("postgres.db"));
}

#ifdef QM_HAVE_LIBPQ

// No server is needed for these: every one fails, and no failure may quote
// the password, not even libpq's own messages about a malformed URI.
TEST(PgUri, OpenFailuresNeverQuoteThePassword) {
    const char* const uris[] = {
        "postgresql://app:s3cret@/results?host=/nonexistent-qm-dir",
        "postgresql:///results?host=/nonexistent-qm-dir&password=s3cret",
        "postgresql://app:s3cret@localhost:notaport/results",
        "postgresql://app:s3c/ret@localhost/results",
        "postgresql://app:s3cret@/results?host=/nonexistent-qm-dir&bogus_option=1",
    };
    for (const char* uri : uris) {
        std::string error;
        EXPECT_EQ(open_postgres_store(uri, 1, &error), nullptr) << uri;
        EXPECT_FALSE(error.empty()) << uri;
        EXPECT_EQ(error.find("s3c"), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

StoredResult make_result(const std::string& id, const std::string& cpu) {
    StoredResult r;
    r.summary.id = id;
    r.summary.uploaded_at = 1790000000;
    r.summary.cpu = cpu;
    r.summary.model = "Model";
    r.summary.operating_system = "Linux";
    r.summary.compiler = "GCC";
    r.summary.cores = 4;
    r.summary.threads = 8;
    r.document = "{\"cpu\":\"" + cpu + "\"}";
    return r;
}

void hash_of(int n, unsigned char out[32]) {
    for (int i = 0; i < 32; ++i) out[i] = static_cast<unsigned char>(n * 31 + i);
}

class PgStoreTest : public PgScratchTest {
protected:
    std::unique_ptr<ResultStore> open(int connections = 2) {
        std::string error;
        auto store = open_postgres_store(scratch_.uri, connections, &error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }
    std::string query(const std::string& sql) { return pg_test_query(scratch_.uri, sql); }
};

// Without the advisory lock both would run CREATE TABLE and one would fail
// (or both would record a version).
TEST_F(PgStoreTest, InstancesStartingTogetherCreateTheSchemaOnce) {
    constexpr int kInstances = 6;
    std::vector<std::unique_ptr<ResultStore>> stores(kInstances);
    std::vector<std::string> errors(kInstances);
    std::vector<std::thread> threads;
    for (int i = 0; i < kInstances; ++i)
        threads.emplace_back([&, i] { stores[i] = open_postgres_store(scratch_.uri, 1, &errors[i]); });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kInstances; ++i) EXPECT_NE(stores[i], nullptr) << errors[i];
    EXPECT_EQ(query("SELECT count(*) FROM qm_meta"), "1");

    unsigned char hash[32];
    hash_of(1, hash);
    ASSERT_EQ(stores[0]->insert(make_result("a1", "cpu"), hash), StoreStatus::ok);
    StoredResult got;
    EXPECT_EQ(stores[kInstances - 1]->get("a1", &got), StoreStatus::ok);
}

TEST_F(PgStoreTest, RefusesASchemaItDidNotMakeOrCannotRead) {
    struct Case {
        const char* setup;
        const char* message;
    };
    const Case cases[] = {
        {"CREATE TABLE qm_results (x int)", "did not create"},
        {"CREATE TABLE qm_meta (key text PRIMARY KEY, value text NOT NULL);"
         "INSERT INTO qm_meta VALUES ('schema_version', '99')",
         "schema version 99, newer"},
        {"CREATE TABLE qm_meta (key text PRIMARY KEY, value text NOT NULL);"
         "INSERT INTO qm_meta VALUES ('schema_version', 'x')",
         "did not create"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setup);
        ASSERT_EQ(pg_test_exec(scratch_.uri, "DROP TABLE IF EXISTS qm_results, qm_meta"), "");
        ASSERT_EQ(pg_test_exec(scratch_.uri, c.setup), "");
        std::string error;
        EXPECT_EQ(open_postgres_store(scratch_.uri, 1, &error), nullptr);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    // Reopening a schema of our own changes nothing.
    ASSERT_EQ(pg_test_exec(scratch_.uri, "DROP TABLE IF EXISTS qm_results, qm_meta"), "");
    unsigned char hash[32];
    hash_of(2, hash);
    ASSERT_EQ(open()->insert(make_result("kept", "cpu"), hash), StoreStatus::ok);
    StoredResult got;
    EXPECT_EQ(open()->get("kept", &got), StoreStatus::ok);
}

// Every pooled connection dies while idle, as when the database restarts:
// the next requests reconnect and succeed instead of failing once per
// connection.
TEST_F(PgStoreTest, ReconnectsWhenPooledConnectionsDie) {
    auto store = open(3);
    ASSERT_NE(store, nullptr);
    unsigned char hash[32];
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        hash_of(round, hash);
        std::string id = "r" + std::to_string(round);
        ASSERT_EQ(store->insert(make_result(id, "cpu"), hash), StoreStatus::ok);
        std::string killed =
            query("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = '" +
                  scratch_.schema + "' AND pid <> pg_backend_pid()");
        EXPECT_NE(killed, "0");
        StoredResult got;
        EXPECT_EQ(store->get(id, &got), StoreStatus::ok);
        std::vector<ResultSummary> rows;
        int64_t total = 0;
        EXPECT_EQ(store->list(ListQuery{}, &rows, &total), StoreStatus::ok);
        EXPECT_EQ(total, round + 1);
    }
}

// After a connection broke during an insert the store repeats it; when the
// first attempt had committed, the repeat must still answer ok exactly once,
// and an id taken by another result must never be acknowledged.
TEST_F(PgStoreTest, RepeatedInsertIsAcknowledgedWithoutADuplicate) {
    auto store = open();
    ASSERT_NE(store, nullptr);
    unsigned char mine[32], other[32];
    hash_of(7, mine);
    hash_of(8, other);
    StoredResult r = make_result("same-id", "cpu");
    EXPECT_EQ(store->insert(r, mine), StoreStatus::ok);
    EXPECT_EQ(store->insert(r, mine), StoreStatus::ok);
    EXPECT_EQ(query("SELECT count(*) FROM qm_results"), "1");
    EXPECT_EQ(store->insert(r, other), StoreStatus::error);
    StoredResult found;
    EXPECT_EQ(store->find_by_claim(other, &found), StoreStatus::not_found);
}

// Figures go through PostgreSQL's text form and back; they must come back as
// the same doubles, and texts and documents byte for byte.
TEST_F(PgStoreTest, ValuesComeBackExactly) {
    auto store = open();
    ASSERT_NE(store, nullptr);
    StoredResult r = make_result("exact", "Caf\xC3\xA9 \"CPU\" \\ 100% _x_ \xF0\x9F\x90\x9B");
    const double samples[] = {0.1, 1.0 / 3.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                              0.0, 123456789.12345679, 4.9406564584124654e-10};
    double* figures = &r.summary.figures[0][0][0];
    for (int i = 0; i < 2 * 2 * kTestCount; ++i) figures[i] = samples[i % 8] * (1 + i);
    r.summary.label = "label \xE2\x9C\x93";
    r.summary.listed = 0;
    r.document = std::string("{\"a\":\"\\u0000\"}\0\xff\x01 tail", 22);
    unsigned char hash[32];
    hash_of(3, hash);
    ASSERT_EQ(store->insert(r, hash), StoreStatus::ok);

    StoredResult got;
    ASSERT_EQ(store->get("exact", &got), StoreStatus::ok);
    EXPECT_EQ(got.document, r.document);
    EXPECT_EQ(got.summary.cpu, r.summary.cpu);
    EXPECT_EQ(got.summary.label, r.summary.label);
    EXPECT_EQ(got.summary.listed, 0);
    EXPECT_EQ(got.summary.uploaded_at, r.summary.uploaded_at);
    for (int i = 0; i < 2 * 2 * kTestCount; ++i)
        EXPECT_EQ((&got.summary.figures[0][0][0])[i], figures[i]) << i;

    // A text with a NUL would be cut short by the driver: refused, not altered.
    StoredResult nul = make_result("nul", std::string("ab\0cd", 5));
    hash_of(4, hash);
    EXPECT_EQ(store->insert(nul, hash), StoreStatus::error);
    EXPECT_EQ(store->get("nul", &got), StoreStatus::not_found);
}

#endif

}  // namespace
