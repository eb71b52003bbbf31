// The storage backends through one contract; then what only the SQLite file
// or the PostgreSQL store has to get right.
#include <cstring>
#include <filesystem>
#include <sstream>

#include "server/cpu_stats.h"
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
    // The filter reads the name as uploaded, not the processor it counts for.
    const std::string spaced = put("ALPHA  CPU", 900);
    EXPECT_EQ(listed_ids("a  c"), Ids{spaced});
    EXPECT_EQ(listed_ids("A c"), (Ids{ids[4], ids[3], ids[2], ids[1], ids[0]}));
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

// An acknowledged upload must survive a lost machine: the settings are read
// back from the connection that writes, not trusted to have been set.
TEST_P(Store, WriterCommitsDurably) {
    EXPECT_EQ(store()->durability(),
              GetParam() == "sqlite" ? "journal_mode=wal synchronous=2" : "synchronous_commit=on");
}

// Scores scale with speed (memory latency inverted), a repeated document and
// the background check's verdicts are flagged, and the rankings leave flagged
// results out unless asked.
TEST_P(Store, ScoresFlagsAndRankings) {
    auto stored = [&](const std::string& id, const std::string& cpu, double speed, const char* arch,
                      double busy_percent, int sample_seconds) {
        StoredResult r = make_result(id, cpu, speed);
        nlohmann::ordered_json doc = nlohmann::ordered_json::parse(r.document);
        doc["architecture"] = arch;
        doc["score_details"]["system_environment"]["background_cpu_average_percent"] = busy_percent;
        doc["score_details"]["system_environment"]["sample_seconds"] = sample_seconds;
        r.document = doc.dump();
        std::vector<std::string> errors;
        EXPECT_EQ(validate_document(r.document, &r.summary, &errors), 1);
        r.summary.id = id;
        r.summary.uploaded_at = 1700000000;
        backend.add(r, id);
        EXPECT_EQ(store()->get(id, &got), StoreStatus::ok);
        return got.summary;
    };
    const ResultSummary slow = stored("slow", "Gamma  CPU", 1.0, "x86-64", 9.99, 10);
    const ResultSummary fast = stored("fast", "gamma cpu", 2.0, "arm64", 0, 10);
    const ResultSummary again = stored("again", "gamma cpu", 2.0, "arm64", 0, 10);
    const ResultSummary busy = stored("busy", "Delta", 4.0, "x86-64", 10.0, 10);
    const ResultSummary unchecked = stored("unchecked", "Delta", 8.0, "x86-64", 0, 0);
    for (int i = 0; i < kScoreCount; ++i) {
        EXPECT_GT(slow.scores[i], 0) << i;
        EXPECT_NEAR(fast.scores[i] / slow.scores[i], 2.0, 1e-9) << kScoreNames[i].key;
    }
    EXPECT_EQ(slow.flags, 0);
    EXPECT_EQ(fast.flags, 0);
    EXPECT_EQ(again.flags, kFlagDuplicate);
    EXPECT_EQ(busy.flags, kFlagBusy);
    EXPECT_EQ(unchecked.flags, kFlagUnchecked);
    EXPECT_EQ(slow.processor_key, "x86-64:gamma cpu");
    EXPECT_EQ(fast.processor_key, "arm64:gamma cpu");

    using Ids = std::vector<std::string>;
    auto ids = [&](ListOrder order, int with_flagged, const std::string& arch = "") {
        ListQuery q;
        q.order = order;
        q.with_flagged = with_flagged;
        q.architecture = arch;
        std::vector<ResultSummary> rows;
        EXPECT_EQ(store()->list(q, &rows, &total), StoreStatus::ok);
        Ids out;
        for (const auto& r : rows) out.push_back(r.id);
        return out;
    };
    EXPECT_EQ(ids(ListOrder::multi, 0), (Ids{"fast", "slow"}));
    EXPECT_EQ(total, 2);
    EXPECT_EQ(ids(ListOrder::single, 1), (Ids{"unchecked", "busy", "again", "fast", "slow"}));
    EXPECT_EQ(ids(ListOrder::newest, 0, "arm64"), (Ids{"again", "fast"}));
    EXPECT_EQ(total, 2);
}

// Walking by cursor (no offsets, no counts) meets every row once, in the
// same order as one long page, for each order; ties broken by insertion.
TEST_P(Store, CursorPagesWalkEachOrderOnce) {
    const double speeds[] = {1.0, 3.0, 2.0, 3.0, 0.5, 2.5, 1.5};
    for (int i = 0; i < 7; ++i) {
        StoredResult r = make_result(new_result_id(), "Zeta " + std::to_string(i), speeds[i], 1000 + i / 2);
        backend.add(r, r.summary.id);
    }
    for (ListOrder order : {ListOrder::newest, ListOrder::multi, ListOrder::single}) {
        ListQuery q;
        q.order = order;
        q.limit = 100;
        std::vector<ResultSummary> all, page;
        ASSERT_EQ(store()->list(q, &all, &total), StoreStatus::ok);
        ASSERT_EQ(all.size(), 7u);
        std::vector<std::string> walked;
        q.limit = 3;
        q.count = 0;
        do {
            ASSERT_EQ(store()->list(q, &page, &total), StoreStatus::ok);
            EXPECT_EQ(total, -1);
            for (const auto& r : page) walked.push_back(r.id);
            if (page.empty()) break;
            q.after_set = 1;
            q.after_seq = page.back().seq;
            q.after_value = order == ListOrder::newest ? static_cast<double>(page.back().uploaded_at)
                                                       : page.back().scores[order == ListOrder::multi ? kScoreMulti
                                                                                                      : kScoreSingle];
        } while (page.size() == 3);
        std::vector<std::string> expected;
        for (const auto& r : all) expected.push_back(r.id);
        EXPECT_EQ(walked, expected) << static_cast<int>(order);
    }
}

// The statistics kept per processor follow every kind of write, made
// through two stores on one database (two instances) while both refreshers
// run: once fresh, each store serves what compute_cpu_stats makes of the
// results themselves, with and without the flagged ones, in the processor's
// own answer and in the list; its best results come best first.
TEST_P(Store, KeptStatisticsFollowEveryWriteOfEitherInstance) {
    std::string error;
    std::unique_ptr<ResultStore> other = open_result_store(backend.location, 2, &error);
    ASSERT_TRUE(other) << error;
    ResultStore* const stores[2] = {store(), other.get()};
    const std::string key = "x86-64:eta cpu";
    std::vector<std::string> ids;
    auto add = [&](ResultStore* via, double speed) {
        StoredResult r = make_result(new_result_id(), "Eta  CPU", speed, 1700000000 + static_cast<int64_t>(ids.size()));
        ids.push_back(r.summary.id);
        return via->insert(r, claim_hash(r.summary.id).bytes);
    };
    auto check = [&](const std::string& after) {
        SCOPED_TRACE(after);
        ListQuery q;
        q.cpu_contains = "eta";
        q.limit = 100;
        std::vector<ResultSummary> rows;
        ASSERT_EQ(store()->list(q, &rows, &total), StoreStatus::ok);
        CpuEntry want[2];
        CpuStats stats[2];
        compute_processor_stats(rows, want, stats);
        for (ResultStore* via : stores) {
            ASSERT_TRUE(statistics_fresh(via));
            for (int flagged = 0; flagged < 2; ++flagged) {
                CpuEntry entry;
                CpuStats got;
                std::vector<CpuEntry> cpus;
                std::vector<ResultSummary> best;
                ASSERT_EQ(via->cpu_list(flagged, &cpus), StoreStatus::ok);
                const StoreStatus status = via->cpu_stats(key, flagged, &entry, &got);
                if (want[flagged].count == 0) {
                    EXPECT_EQ(status, StoreStatus::not_found);
                    EXPECT_TRUE(cpus.empty());
                    continue;
                }
                ASSERT_EQ(status, StoreStatus::ok);
                EXPECT_EQ(encode_cpu_stats(got), encode_cpu_stats(stats[flagged])) << flagged;
                EXPECT_EQ(entry.cpu, want[flagged].cpu);
                ASSERT_EQ(cpus.size(), 1u);
                EXPECT_EQ(cpus[0].processor_key, key);
                EXPECT_EQ(cpus[0].count, want[flagged].count);
                EXPECT_EQ(cpus[0].median_multi, want[flagged].median_multi);
                EXPECT_EQ(cpus[0].median_single, want[flagged].median_single);
                ASSERT_EQ(via->cpu_results(key, flagged, 2, &best), StoreStatus::ok);
                ASSERT_EQ(best.size(), static_cast<size_t>(std::min<int64_t>(2, want[flagged].count)));
                EXPECT_EQ(best[0].scores[kScoreMulti], stats[flagged].high);
                if (best.size() == 2) {
                    EXPECT_GE(best[0].scores[kScoreMulti], best[1].scores[kScoreMulti]);
                }
            }
        }
    };
    // A burst through both at once; 2.0 twice: the second is a duplicate.
    std::thread burst([&] {
        for (double speed : {2.0, 0.5, 4.0}) EXPECT_EQ(add(other.get(), speed), StoreStatus::ok);
    });
    for (double speed : {1.0, 3.0}) EXPECT_EQ(add(store(), speed), StoreStatus::ok);
    burst.join();
    EXPECT_EQ(add(store(), 2.0), StoreStatus::ok);
    check("uploads");
    ASSERT_EQ(other->set_label_and_listing(ids[2], "", 0), StoreStatus::ok);
    check("unlisting the slowest");
    ASSERT_EQ(store()->set_label_and_listing(ids[2], "back", 1), StoreStatus::ok);
    check("listing it again");
    ASSERT_EQ(other->remove(ids[3]), StoreStatus::ok);
    check("removing the fastest");
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i != 3) {
            ASSERT_EQ(stores[i % 2]->remove(ids[i]), StoreStatus::ok);
        }
    }
    check("removing them all");
}

// The stored form reads back exactly and refuses another layout.
TEST(CpuStats, StoredFormReadsBackAndRefusesOtherLayouts) {
    std::vector<ResultSummary> results;
    for (double speed : {1.0, 1.5, 3.0}) results.push_back(make_result("r", "Theta", speed).summary);
    CpuStats stats, back;
    compute_cpu_stats(results, &stats);
    const std::string bytes = encode_cpu_stats(stats);
    ASSERT_TRUE(decode_cpu_stats(bytes, &back));
    EXPECT_EQ(encode_cpu_stats(back), bytes);
    EXPECT_EQ(back.bins[kHistogramBins - 1], 1);
    EXPECT_FALSE(decode_cpu_stats(bytes.substr(0, bytes.size() - 1), &back));
    EXPECT_FALSE(decode_cpu_stats(bytes + "x", &back));
    std::string other_catalogue = bytes;
    other_catalogue[2] = static_cast<char>(kTestCount + 1);
    EXPECT_FALSE(decode_cpu_stats(other_catalogue, &back));
}

TEST(ProcessorKey, FoldsCaseAndWhiteSpaceOnly) {
    EXPECT_EQ(processor_key("x86-64", "  Intel(R)\tCore  i5-8250U\n CPU @ 1.60GHz "),
              "x86-64:intel(r) core i5-8250u cpu @ 1.60ghz");
    EXPECT_EQ(processor_key("arm64", "Apple M2"), "arm64:apple m2");
    EXPECT_NE(processor_key("arm64", "Apple M2"), processor_key("x86-64", "Apple M2"));
    EXPECT_EQ(processor_key("arm64", "\xc3\x89 CPU"), "arm64:\xc3\x89 cpu");  // no guessing beyond ASCII
}

#ifdef QM_HAVE_LIBPQ
// Every table of the current schema, for tests that put another in its place.
const char kDropPgTables[] = "DROP TABLE IF EXISTS qm_results, qm_meta, qm_figures, qm_cpu_stats, qm_stale_marks";
#endif

// Databases written by the first and the second server (the same five
// results): opened, migrated in place, every document served byte for byte
// with its scores and flags back-filled, its claim code still working, and
// its processors' statistics filled in.
class Migration : public Store {
protected:
    // Replaces the test's store by the fixture of its backend at `version`
    // (optionally changed by `then`, SQL run before opening); returns the
    // open error, "" when it opened.
    std::string open_fixture(int version, const std::string& then = "") {
        backend.store.reset();
        const std::string dir = QUILLMOTH_TEST_DIR "/server/fixtures/v" + std::to_string(version);
        if (GetParam() == "sqlite") {
            for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(backend.location + suffix);
            std::filesystem::copy_file(dir + ".sqlite", backend.location);
            if (!then.empty()) {
                EXPECT_EQ(sqlite_sql(backend.location, then.c_str()), "");
            }
        } else {
#ifdef QM_HAVE_LIBPQ
            EXPECT_EQ(pg_test_sql(backend.location, kDropPgTables), "");
            EXPECT_EQ(pg_test_sql(backend.location, read_whole_file(dir + "-postgres.sql")), "");
            if (!then.empty()) {
                EXPECT_EQ(pg_test_sql(backend.location, then), "");
            }
#endif
        }
        std::string error;
        backend.store = open_result_store(backend.location, 2, &error);
        return error;
    }
    std::vector<std::pair<std::string, std::string>> claim_codes() {
        std::istringstream in(read_whole_file(QUILLMOTH_TEST_DIR "/server/fixtures/v1-" +
                                              std::string(GetParam() == "sqlite" ? "sqlite" : "postgres") +
                                              "-claim-codes.txt"));
        std::vector<std::pair<std::string, std::string>> out;
        std::string id, code;
        while (in >> id >> code) out.emplace_back(id, code);
        return out;
    }
    // What the backend itself says: schema version and results stored.
    std::string raw(const char* sqlite, const char* pg) {
        if (GetParam() == "sqlite") return sqlite_sql(backend.location, sqlite);
#ifdef QM_HAVE_LIBPQ
        return pg_test_sql(backend.location, pg);
#else
        return pg;
#endif
    }
    std::string version() { return raw("PRAGMA user_version", "SELECT value FROM qm_meta WHERE key = 'schema_version'"); }
};

TEST_P(Migration, OlderVersionsOpenMigratedWithEveryDocumentIntact) {
    for (const int from : {1, 2}) {
        SCOPED_TRACE(from);
        ASSERT_EQ(open_fixture(from), "");
        EXPECT_EQ(version(), "4");
        const auto codes = claim_codes();
        ASSERT_EQ(codes.size(), 5u);
        const int flags[5] = {0, kFlagBusy, kFlagDuplicate, kFlagUnchecked, 0};
        std::string first_document;
        for (size_t i = 0; i < codes.size(); ++i) {
            SCOPED_TRACE(codes[i].first);
            ASSERT_EQ(store()->find_by_claim(claim_hash(codes[i].second).bytes, &got), StoreStatus::ok);
            EXPECT_EQ(got.summary.id, codes[i].first);
            StoredResult by_id;
            ASSERT_EQ(store()->get(codes[i].first, &by_id), StoreStatus::ok);
            // The bytes as the first server stored them: its figures and columns
            // must read back the same from the migrated rows.
            ResultSummary expected;
            ASSERT_EQ(read_document(by_id.document, &expected), 1);
            if (i == 0) first_document = by_id.document;
            if (i == 2) {
                EXPECT_EQ(by_id.document, first_document);
            }
            EXPECT_EQ(0, std::memcmp(by_id.summary.figures, expected.figures, sizeof expected.figures));
            for (int s = 0; s < kScoreCount; ++s) EXPECT_EQ(by_id.summary.scores[s], expected.scores[s]) << s;
            EXPECT_GT(by_id.summary.scores[kScoreMulti], 0);
            EXPECT_EQ(by_id.summary.flags, flags[i]);
            EXPECT_EQ(by_id.summary.architecture, "x86-64");
            EXPECT_EQ(by_id.summary.cpu, expected.cpu);
            EXPECT_EQ(by_id.summary.uploaded_at, 1700000000 + 100 * static_cast<int64_t>(i));
        }
        ASSERT_EQ(store()->get("fixtureaaaaaaaa5", &got), StoreStatus::ok);
        EXPECT_EQ(got.summary.listed, 0);
        EXPECT_EQ(got.summary.label, "lab <box> \xc3\xa9");
        EXPECT_EQ(got.summary.processor_key, "x86-64:fixture cpu a @ 3.00ghz");
        ASSERT_EQ(store()->get("fixtureaaaaaaaa3", &got), StoreStatus::ok);
        EXPECT_EQ(got.summary.processor_key, "x86-64:fixture cpu a @ 3.00ghz");

        // Every processor starts stale; the refresher fills in its statistics.
        ASSERT_TRUE(statistics_fresh(store()));
        std::vector<CpuEntry> cpus;
        ASSERT_EQ(store()->cpu_list(1, &cpus), StoreStatus::ok);
        int64_t listed = 0;
        for (const CpuEntry& c : cpus) listed += c.count;
        EXPECT_EQ(listed, 4);
        EXPECT_EQ(cpus[0].processor_key, "x86-64:fixture cpu a @ 3.00ghz");

        // The CPU-name filter finds the rows written before its index.
        EXPECT_EQ(listed_ids("CPU A @").size(), 3u);

        // New rows go on after the old ones, and the file opens again unchanged.
        const std::string after = put("After", 1800000000);
        backend.store.reset();
        std::string error;
        backend.store = open_result_store(backend.location, 2, &error);
        ASSERT_TRUE(backend.store) << error;
        EXPECT_EQ(listed_ids("", 0, 1), std::vector<std::string>{after});
        EXPECT_EQ(total, 5);
    }
}

// Each step is all or nothing: a document that cannot be read stops the
// second, a table in the way the third; the database stays at the version
// before, with nothing of the step kept.
TEST_P(Migration, AFailedMigrationLeavesTheDatabaseAsItWas) {
    const bool sqlite = GetParam() == "sqlite";
    const struct {
        int from;
        const char* sqlite_change;
        const char* pg_change;
        const char* says;
        const char* sqlite_left;  // what counts what the step would have changed
        const char* pg_left;
        const char* left;
    } cases[] = {
        {1, "UPDATE results SET document = CAST('not json' AS BLOB) WHERE id = 'fixtureaaaaaaaa4'",
         "UPDATE qm_results SET document = 'not json' WHERE id = 'fixtureaaaaaaaa4'", "fixtureaaaaaaaa4",
         "SELECT count(raw_multi_primes) FROM results", "SELECT count(figures) FROM qm_results", "5"},
        {2, "CREATE TABLE cpu_stats (x INTEGER)", "CREATE TABLE qm_cpu_stats (x integer)", "cpu_stats",
         "SELECT count(*) FROM sqlite_master WHERE name LIKE 'stale_marks%'",
         "SELECT count(*) FROM pg_tables WHERE tablename = 'qm_stale_marks' AND schemaname = current_schema()", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        const std::string error = open_fixture(c.from, sqlite ? c.sqlite_change : c.pg_change);
        EXPECT_EQ(backend.store, nullptr);
        EXPECT_NE(error.find("schema version " + std::to_string(c.from + 1)), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_EQ(version(), std::to_string(c.from));
        EXPECT_EQ(raw(c.sqlite_left, c.pg_left), c.left);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, Migration, testing::ValuesIn(store_backends()));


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
    ASSERT_EQ(pg_test_sql(backend.location, kDropPgTables), "");
    constexpr int kInstances = 6;
    std::vector<std::unique_ptr<ResultStore>> stores(kInstances);
    std::vector<std::string> errors(kInstances);
    std::vector<std::thread> threads;
    for (int i = 0; i < kInstances; ++i)
        threads.emplace_back([&, i] { stores[i] = open_postgres_store(backend.location, 1, &errors[i]); });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kInstances; ++i) ASSERT_NE(stores[i], nullptr) << errors[i];
    // The schema version and the statistics version, each recorded once.
    EXPECT_EQ(pg_test_sql(backend.location, "SELECT count(*) FROM qm_meta"), "2");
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
        ASSERT_EQ(pg_test_sql(backend.location, kDropPgTables), "");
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
