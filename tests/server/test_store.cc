// The storage backends: what goes in comes back byte for byte, listing
// order, filter and pages, unlisted results, labels, deletion and claim codes,
// for both; then what only the SQLite file or the PostgreSQL store has to get
// right.
#include <sqlite3.h>

#include "server/harness.h"

namespace {

class Store : public BackendTest {
protected:
    // Stores a result for cpu at the given upload time; returns its id.
    std::string put(const std::string& cpu, int64_t uploaded_at, int listed = 1, const std::string& code = "") {
        StoredResult r = make_result(new_result_id(), cpu, 1.0, uploaded_at);
        r.summary.listed = listed;
        backend.add(r, code.empty() ? new_claim_code() : code);
        return r.summary.id;
    }
    std::vector<std::string> listed_ids(const std::string& cpu, int64_t offset, int limit, int64_t* total) {
        ListQuery q;
        q.cpu_contains = cpu;
        q.offset = offset;
        q.limit = limit;
        std::vector<ResultSummary> rows;
        EXPECT_EQ(store()->list(q, &rows, total), StoreStatus::ok);
        std::vector<std::string> ids;
        for (const auto& r : rows) ids.push_back(r.id);
        return ids;
    }
    ResultStore* store() { return backend.store.get(); }

};

TEST_P(Store, DocumentComesBackByteForByte) {
    StoredResult r;
    // Key order, number spelling and escapes exactly as sent, a NUL-free
    // multi-byte name included: nothing is re-serialised.
    r.document = golden_document();
    const std::string cpu = "\\u00e9 \xc3\xa9 \\\"";
    r.document.replace(r.document.find("Sample CPU @ 3.00GHz"), 20, cpu);
    std::vector<std::string> errors;
    ASSERT_EQ(validate_document(r.document, &r.summary, &errors), 1) << errors[0];
    r.summary.id = new_result_id();
    r.summary.uploaded_at = 1700000000;
    r.summary.label = "bench <lab>";
    // Figures that a text form could round: PostgreSQL carries them as text.
    const double extremes[] = {0.1, 1.0 / 3.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                               123456789.12345679, 4.9406564584124654e-10};
    for (int i = 0; i < kTestCount; ++i) r.summary.figures[1][0][i] = extremes[i % 7] * (1 + i);
    unsigned char hash[32];
    hash_claim_code(new_claim_code(), hash);
    ASSERT_EQ(store()->insert(r, hash), StoreStatus::ok);

    StoredResult back;
    ASSERT_EQ(store()->get(r.summary.id, &back), StoreStatus::ok);
    EXPECT_EQ(back.document, r.document);
    EXPECT_EQ(back.summary.cpu, "\xc3\xa9 \xc3\xa9 \"");
    EXPECT_EQ(back.summary.uploaded_at, 1700000000);
    EXPECT_EQ(back.summary.label, "bench <lab>");
    EXPECT_EQ(back.summary.threads, 8);
    for (int s = 0; s < 2; ++s)
        for (int p = 0; p < 2; ++p)
            for (int i = 0; i < kTestCount; ++i)
                EXPECT_EQ(back.summary.figures[s][p][i], r.summary.figures[s][p][i]) << s << p << i;
    EXPECT_EQ(store()->get(new_result_id(), &back), StoreStatus::not_found);
}

TEST_P(Store, ListsNewestFirstInPagesWithACaseBlindCpuFilter) {
    std::vector<std::string> ids;  // oldest first; two share an upload second
    for (int i = 0; i < 5; ++i) ids.push_back(put("Alpha cpu", 1000 + (i == 4 ? 3 : i)));
    const std::string other = put("Beta", 2000);
    int64_t total = 0;
    EXPECT_EQ(listed_ids("alpha", 0, 2, &total), (std::vector<std::string>{ids[4], ids[3]}));
    EXPECT_EQ(total, 5);
    EXPECT_EQ(listed_ids("ALPHA", 2, 2, &total), (std::vector<std::string>{ids[2], ids[1]}));
    EXPECT_EQ(listed_ids("Alpha", 4, 2, &total), (std::vector<std::string>{ids[0]}));
    EXPECT_EQ(listed_ids("Alpha", 6, 2, &total), std::vector<std::string>{});
    EXPECT_EQ(listed_ids("", 0, 10, &total).front(), other);
    EXPECT_EQ(total, 6);
    // LIKE's wildcards in the filter are plain characters.
    EXPECT_EQ(listed_ids("a%", 0, 10, &total), std::vector<std::string>{});
    EXPECT_EQ(listed_ids("_lpha", 0, 10, &total), std::vector<std::string>{});
}

TEST_P(Store, UnlistedResultsAreReachableOnlyByIdAndListingCanChange) {
    const std::string hidden = put("Gamma", 5000, 0);
    const std::string shown = put("Gamma", 4000, 1);
    int64_t total = 0;
    EXPECT_EQ(listed_ids("", 0, 10, &total), std::vector<std::string>{shown});
    EXPECT_EQ(total, 1);
    StoredResult r;
    ASSERT_EQ(store()->get(hidden, &r), StoreStatus::ok);
    EXPECT_EQ(r.summary.listed, 0);

    ASSERT_EQ(store()->set_label_and_listing(hidden, "my box", 1), StoreStatus::ok);
    EXPECT_EQ(listed_ids("", 0, 10, &total), (std::vector<std::string>{hidden, shown}));
    ASSERT_EQ(store()->get(hidden, &r), StoreStatus::ok);
    EXPECT_EQ(r.summary.label, "my box");
    ASSERT_EQ(store()->set_label_and_listing(shown, "", 0), StoreStatus::ok);
    EXPECT_EQ(listed_ids("", 0, 10, &total), std::vector<std::string>{hidden});
    EXPECT_EQ(store()->set_label_and_listing(new_result_id(), "x", 1), StoreStatus::not_found);
}

TEST_P(Store, ClaimCodeFindsItsResultAndDeletionRemovesIt) {
    const std::string code = new_claim_code();
    const std::string id = put("Delta", 6000, 1, code);
    unsigned char hash[32];
    hash_claim_code(code, hash);
    StoredResult r;
    ASSERT_EQ(store()->find_by_claim(hash, &r), StoreStatus::ok);
    EXPECT_EQ(r.summary.id, id);
    hash[31] ^= 1;
    EXPECT_EQ(store()->find_by_claim(hash, &r), StoreStatus::not_found);

    ASSERT_EQ(store()->remove(id), StoreStatus::ok);
    EXPECT_EQ(store()->get(id, &r), StoreStatus::not_found);
    hash[31] ^= 1;
    EXPECT_EQ(store()->find_by_claim(hash, &r), StoreStatus::not_found);
    int64_t total = 0;
    EXPECT_EQ(listed_ids("", 0, 10, &total), std::vector<std::string>{});
    EXPECT_EQ(store()->remove(id), StoreStatus::not_found);
}

TEST_P(Store, ConcurrentWritersAllCommit) {
    std::vector<std::thread> threads;
    std::atomic<int> stored{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
                if (!put("Epsilon", 7000 + t * 10 + i).empty()) ++stored;
        });
    for (auto& t : threads) t.join();
    int64_t total = 0;
    listed_ids("", 0, 1, &total);
    EXPECT_EQ(total, 80);
}

INSTANTIATE_TEST_SUITE_P(Backends, Store, testing::ValuesIn(store_backends()));

// ---- SQLite only: the file itself ------------------------------------------

// Claim codes are kept only as hashes: no trace of one in the file or its
// write-ahead log.
TEST(SqliteFile, HoldsNoClaimCodeInClear) {
    BackendStore backend("sqlite");
    const std::string code = new_claim_code();
    backend.add(make_result(new_result_id(), "Sample CPU"), code);
    std::string bytes;
    for (const char* suffix : {"", "-wal", "-shm"}) bytes += read_whole_file(backend.location + suffix);
    ASSERT_NE(bytes.find("Sample CPU"), std::string::npos);  // the scan does see stored text
    EXPECT_EQ(bytes.find(code), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(backend.location + "-wal"));  // readers never wait for the writer
}

// A file that is not ours is refused and left exactly as it was.
TEST(SqliteFile, RefusesFilesThatAreNotOurs) {
    TempDir dir;
    const auto make_sqlite = [&](const std::string& name, const char* sql) {
        const std::string path = dir.path + "/" + name;
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return path;
    };
    const std::string text = dir.path + "/notes.txt";
    std::ofstream(text) << "my notes, not a database\n" << std::string(5000, 'n');
    const struct {
        std::string path;
        const char* message;
    } cases[] = {
        {text, "is not a quillmoth results database"},
        {make_sqlite("other.db", "CREATE TABLE t(x); INSERT INTO t VALUES (1);"), "is not a quillmoth results database"},
        {make_sqlite("newer.db", "PRAGMA application_id = 1364021843; PRAGMA user_version = 7; CREATE TABLE results(x);"),
         "schema version 7"},
        {dir.path, "is not a regular file"},
        {dir.path + "/missing/dir/results.db", "cannot open database"},
    };
    for (const auto& c : cases) {
        const std::string before = read_whole_file(c.path);
        std::string error;
        EXPECT_FALSE(open_sqlite_store(c.path, &error)) << c.path;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_EQ(read_whole_file(c.path), before) << c.path;
    }
}

// ---- PostgreSQL only --------------------------------------------------------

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

void hash_of(int n, unsigned char out[32]) {
    for (int i = 0; i < 32; ++i) out[i] = static_cast<unsigned char>(n * 31 + i);
}

class PgStore : public PgScratchTest {
protected:
    std::unique_ptr<ResultStore> open(int connections = 2) {
        std::string error;
        auto store = open_postgres_store(scratch_.uri, connections, &error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }
};

// Without the advisory lock both would run CREATE TABLE and one would fail
// (or both would record a version).
TEST_F(PgStore, InstancesStartingTogetherCreateTheSchemaOnce) {
    constexpr int kInstances = 6;
    std::vector<std::unique_ptr<ResultStore>> stores(kInstances);
    std::vector<std::string> errors(kInstances);
    std::vector<std::thread> threads;
    for (int i = 0; i < kInstances; ++i)
        threads.emplace_back([&, i] { stores[i] = open_postgres_store(scratch_.uri, 1, &errors[i]); });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kInstances; ++i) EXPECT_NE(stores[i], nullptr) << errors[i];
    EXPECT_EQ(pg_test_sql(scratch_.uri, "SELECT count(*) FROM qm_meta"), "1");

    unsigned char hash[32];
    hash_of(1, hash);
    ASSERT_EQ(stores[0]->insert(make_result("a1", "cpu"), hash), StoreStatus::ok);
    StoredResult got;
    EXPECT_EQ(stores[kInstances - 1]->get("a1", &got), StoreStatus::ok);
}

TEST_F(PgStore, RefusesASchemaItDidNotMakeOrCannotRead) {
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
        ASSERT_EQ(pg_test_sql(scratch_.uri, "DROP TABLE IF EXISTS qm_results, qm_meta"), "");
        ASSERT_EQ(pg_test_sql(scratch_.uri, c.setup), "");
        std::string error;
        EXPECT_EQ(open_postgres_store(scratch_.uri, 1, &error), nullptr);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    // Reopening a schema of our own changes nothing.
    ASSERT_EQ(pg_test_sql(scratch_.uri, "DROP TABLE IF EXISTS qm_results, qm_meta"), "");
    unsigned char hash[32];
    hash_of(2, hash);
    ASSERT_EQ(open()->insert(make_result("kept", "cpu"), hash), StoreStatus::ok);
    StoredResult got;
    EXPECT_EQ(open()->get("kept", &got), StoreStatus::ok);
}

// After a connection broke during an insert the store repeats it; when the
// first attempt had committed, the repeat must still answer ok exactly once,
// and an id taken by another result must never be acknowledged. A text with
// a NUL would be cut short by the driver: refused, not altered.
TEST_F(PgStore, InsertsThatMustNotBeAcknowledgedAsStored) {
    auto store = open();
    ASSERT_NE(store, nullptr);
    unsigned char mine[32], other[32];
    hash_of(7, mine);
    hash_of(8, other);
    StoredResult r = make_result("same-id", "cpu"), found;
    EXPECT_EQ(store->insert(r, mine), StoreStatus::ok);
    EXPECT_EQ(store->insert(r, mine), StoreStatus::ok);
    EXPECT_EQ(pg_test_sql(scratch_.uri, "SELECT count(*) FROM qm_results"), "1");
    EXPECT_EQ(store->insert(r, other), StoreStatus::error);
    EXPECT_EQ(store->find_by_claim(other, &found), StoreStatus::not_found);

    r.summary.id = "nul";
    r.summary.cpu = std::string("ab\0cd", 5);
    EXPECT_EQ(store->insert(r, other), StoreStatus::error);
    EXPECT_EQ(store->get("nul", &found), StoreStatus::not_found);
}

#endif

}  // namespace
