// The storage backends through one contract; then what only the SQLite file
// or the PostgreSQL store has to get right.
#include <cstring>

#include "server/harness.h"

namespace {

class Store : public BackendTest {
protected:
    // Stores a result for cpu at the given upload time; returns its id.
    std::string put(const std::string& cpu, int64_t uploaded_at, int listed = 1,
                    const std::string& code = new_claim_code()) {
        StoredResult r = make_result(new_result_id(), cpu, 1.0, uploaded_at);
        r.summary.listed = listed;
        backend.add(r, code);
        return r.summary.id;
    }
    std::vector<std::string> listed_ids(const std::string& cpu, int64_t offset = 0, int limit = 10) {
        ListQuery q;
        q.cpu_contains = cpu;
        q.offset = offset;
        q.limit = limit;
        std::vector<ResultSummary> rows;
        EXPECT_EQ(store()->list(q, &rows, &total), StoreStatus::ok);
        std::vector<std::string> ids;
        for (const auto& r : rows) ids.push_back(r.id);
        return ids;
    }
    int64_t total = 0;  // of the last listing
    StoredResult got;
};

TEST_P(Store, DocumentComesBackByteForByte) {
    StoredResult r;
    // Key order, number spelling and escapes exactly as sent, a NUL-free
    // multi-byte name included: nothing is re-serialised.
    r.document = golden_document();
    r.document.replace(r.document.find("Sample CPU @ 3.00GHz"), 20, "\\u00e9 \xc3\xa9 \\\"");
    std::vector<std::string> errors;
    ASSERT_EQ(validate_document(r.document, &r.summary, &errors), 1) << errors[0];
    r.summary.id = new_result_id();
    r.summary.uploaded_at = 1700000000;
    r.summary.label = "bench <lab>";
    // Figures that a text form could round: PostgreSQL carries them as text.
    const double extremes[] = {0.1, 1.0 / 3.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                               123456789.12345679, 4.9406564584124654e-10};
    for (int i = 0; i < kTestCount; ++i) r.summary.figures[1][0][i] = extremes[i % 7] * (1 + i);
    backend.add(r, "code");

    ASSERT_EQ(store()->get(r.summary.id, &got), StoreStatus::ok);
    EXPECT_EQ(got.document, r.document);
    EXPECT_EQ(got.summary.cpu, "\xc3\xa9 \xc3\xa9 \"");
    EXPECT_EQ(got.summary.uploaded_at, 1700000000);
    EXPECT_EQ(got.summary.label, "bench <lab>");
    EXPECT_EQ(got.summary.threads, 8);
    EXPECT_EQ(0, std::memcmp(got.summary.figures, r.summary.figures, sizeof r.summary.figures));
    EXPECT_EQ(store()->get(new_result_id(), &got), StoreStatus::not_found);
}

TEST_P(Store, ListsNewestFirstInPagesWithACaseBlindCpuFilter) {
    std::vector<std::string> ids;  // oldest first; two share an upload second
    for (int i = 0; i < 5; ++i) ids.push_back(put("Alpha cpu", 1000 + (i == 4 ? 3 : i)));
    const std::string other = put("Beta", 2000);
    using Ids = std::vector<std::string>;
    EXPECT_EQ(listed_ids("alpha", 0, 2), (Ids{ids[4], ids[3]}));
    EXPECT_EQ(total, 5);
    EXPECT_EQ(listed_ids("ALPHA", 2, 2), (Ids{ids[2], ids[1]}));
    EXPECT_EQ(listed_ids("Alpha", 4, 2), Ids{ids[0]});
    EXPECT_EQ(listed_ids("Alpha", 6, 2), Ids{});
    EXPECT_EQ(listed_ids("").front(), other);
    EXPECT_EQ(total, 6);
    // LIKE's wildcards in the filter are plain characters.
    EXPECT_EQ(listed_ids("a%"), Ids{});
    EXPECT_EQ(listed_ids("_lpha"), Ids{});
}

TEST_P(Store, UnlistedResultsAreReachableOnlyByIdAndListingCanChange) {
    const std::string hidden = put("Gamma", 5000, 0);
    const std::string shown = put("Gamma", 4000, 1);
    EXPECT_EQ(listed_ids(""), std::vector<std::string>{shown});
    EXPECT_EQ(total, 1);
    ASSERT_EQ(store()->get(hidden, &got), StoreStatus::ok);
    EXPECT_EQ(got.summary.listed, 0);

    ASSERT_EQ(store()->set_label_and_listing(hidden, "my box", 1), StoreStatus::ok);
    EXPECT_EQ(listed_ids(""), (std::vector<std::string>{hidden, shown}));
    ASSERT_EQ(store()->get(hidden, &got), StoreStatus::ok);
    EXPECT_EQ(got.summary.label, "my box");
    ASSERT_EQ(store()->set_label_and_listing(shown, "", 0), StoreStatus::ok);
    EXPECT_EQ(listed_ids(""), std::vector<std::string>{hidden});
    EXPECT_EQ(store()->set_label_and_listing(new_result_id(), "x", 1), StoreStatus::not_found);
}

TEST_P(Store, ClaimCodeFindsItsResultAndDeletionRemovesIt) {
    const std::string id = put("Delta", 6000, 1, "code");
    ASSERT_EQ(store()->find_by_claim(claim_hash("code").bytes, &got), StoreStatus::ok);
    EXPECT_EQ(got.summary.id, id);
    EXPECT_EQ(store()->find_by_claim(claim_hash("codf").bytes, &got), StoreStatus::not_found);

    ASSERT_EQ(store()->remove(id), StoreStatus::ok);
    EXPECT_EQ(store()->get(id, &got), StoreStatus::not_found);
    EXPECT_EQ(store()->find_by_claim(claim_hash("code").bytes, &got), StoreStatus::not_found);
    EXPECT_EQ(listed_ids(""), std::vector<std::string>{});
    EXPECT_EQ(store()->remove(id), StoreStatus::not_found);
}

TEST_P(Store, ConcurrentWritersAllCommit) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) put("Epsilon", 7000 + t * 10 + i);
        });
    for (auto& t : threads) t.join();
    listed_ids("", 0, 1);
    EXPECT_EQ(total, 80);
}

INSTANTIATE_TEST_SUITE_P(Backends, Store, testing::ValuesIn(store_backends()));

TEST(PgUri, PasswordNeverShown) {
    const struct {
        const char *uri, *shown;
    } cases[] = {
        {"postgresql://app:s3cret@db.example:5432/results", "postgresql://app@db.example:5432/results"},
        {"postgres://app:s3cret@db.example/results?sslmode=x", "postgres://app@db.example/results?sslmode=x"},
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
    for (const auto& c : cases) EXPECT_EQ(redact_db_uri(c.uri), c.shown) << c.uri;
    EXPECT_FALSE(is_postgres_uri("postgres.db"));
}

#ifdef QM_HAVE_LIBPQ

// No server is needed for these: every one fails, and no failure may quote
// the password, not even libpq's own messages about a malformed URI.
TEST(PgUri, OpenFailuresNeverQuoteThePassword) {
    for (const char* uri : {"postgresql://app:s3cret@/results?host=/nonexistent-qm-dir",
                            "postgresql:///results?host=/nonexistent-qm-dir&password=s3cret",
                            "postgresql://app:s3cret@localhost:notaport/results",
                            "postgresql://app:s3c/ret@localhost/results",
                            "postgresql://app:s3cret@/results?host=/nonexistent-qm-dir&bogus_option=1"}) {
        std::string error;
        EXPECT_EQ(open_postgres_store(uri, 1, &error), nullptr) << uri;
        EXPECT_FALSE(error.empty()) << uri;
        EXPECT_EQ(error.find("s3c"), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

using PgStore = Store;

// Without the advisory lock both would run CREATE TABLE and one would fail
// (or both would record a version).
TEST_P(PgStore, InstancesStartingTogetherCreateTheSchemaOnce) {
    backend.store.reset();
    ASSERT_EQ(pg_test_sql(backend.location, "DROP TABLE qm_results, qm_meta"), "");
    constexpr int kInstances = 6;
    std::vector<std::unique_ptr<ResultStore>> stores(kInstances);
    std::vector<std::string> errors(kInstances);
    std::vector<std::thread> threads;
    for (int i = 0; i < kInstances; ++i)
        threads.emplace_back([&, i] { stores[i] = open_postgres_store(backend.location, 1, &errors[i]); });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kInstances; ++i) ASSERT_NE(stores[i], nullptr) << errors[i];
    EXPECT_EQ(pg_test_sql(backend.location, "SELECT count(*) FROM qm_meta"), "1");
    ASSERT_EQ(stores[0]->insert(make_result("a1", "cpu"), claim_hash("a").bytes), StoreStatus::ok);
    EXPECT_EQ(stores[kInstances - 1]->get("a1", &got), StoreStatus::ok);
}

TEST_P(PgStore, RefusesASchemaItDidNotMakeOrCannotRead) {
    backend.store.reset();
    const std::string meta = "CREATE TABLE qm_meta (key text PRIMARY KEY, value text NOT NULL);"
                             "INSERT INTO qm_meta VALUES ('schema_version', ";
    const struct {
        std::string setup;
        const char* message;
    } cases[] = {
        {"CREATE TABLE qm_results (x int)", "did not create"},
        {meta + "'99')", "schema version 99, newer"},
        {meta + "'x')", "did not create"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(pg_test_sql(backend.location, "DROP TABLE IF EXISTS qm_results, qm_meta"), "");
        ASSERT_EQ(pg_test_sql(backend.location, c.setup), "");
        std::string error;
        EXPECT_EQ(open_postgres_store(backend.location, 1, &error), nullptr) << c.setup;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// After a connection broke during an insert the store repeats it; when the
// first attempt had committed, the repeat must still answer ok exactly once,
// and an id taken by another result must never be acknowledged. A text with
// a NUL would be cut short by the driver: refused, not altered.
TEST_P(PgStore, InsertsThatMustNotBeAcknowledgedAsStored) {
    StoredResult r = make_result("same-id", "cpu");
    EXPECT_EQ(store()->insert(r, claim_hash("mine").bytes), StoreStatus::ok);
    EXPECT_EQ(store()->insert(r, claim_hash("mine").bytes), StoreStatus::ok);
    EXPECT_EQ(pg_test_sql(backend.location, "SELECT count(*) FROM qm_results"), "1");
    EXPECT_EQ(store()->insert(r, claim_hash("other").bytes), StoreStatus::error);
    EXPECT_EQ(store()->find_by_claim(claim_hash("other").bytes, &got), StoreStatus::not_found);

    r.summary.id = "nul";
    r.summary.cpu = std::string("ab\0cd", 5);
    EXPECT_EQ(store()->insert(r, claim_hash("other").bytes), StoreStatus::error);
    EXPECT_EQ(store()->get("nul", &got), StoreStatus::not_found);
}

INSTANTIATE_TEST_SUITE_P(Backend, PgStore, testing::Values("postgres"));

#endif

}  // namespace
