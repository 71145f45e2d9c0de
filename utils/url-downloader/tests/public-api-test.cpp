// The public calls end to end against a loopback server and a real cache
// database: argument checks, outcomes in the main loop, the cache, clean,
// proxies, cancel-all and deregistration, and bringing the library up and down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "library-lifecycle.h"
#include "log-capture.h"
#include "main-loop.h"
#include "test-db.h"
#include "test-env.h"
#include "test-server.h"
#include "url-downloader.h"

using namespace ud_test;
using namespace std::chrono_literals;

namespace {
// Requests are told apart by their file name, passed as user data: a dead
// handle's address may come back for a later request.
void* Tag(const std::string& file) { return (void*)std::hash<std::string>{}(file); }
const Delivery* Find(const std::vector<Delivery>& all, const std::string& file)
{
    for (const Delivery& d : all)
        if (d.user_data == Tag(file))
            return &d;
    return nullptr;
}

class PublicApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        FreshCacheDb();
        Deliveries::Clear();
        server.Route("/a", {200, {}, Pattern(5000, 1)});
        server.Route("/slow", {200, {}, Pattern(100000, 3), false, 1000});
        ASSERT_EQ(0, url_downloader_register("app", Deliveries::Callback, nullptr, &svc));
    }
    void TearDown() override
    {
        url_downloader_finalize();
        server.Release("/slow");
    }
    url_downloader_api_h Get(const std::string& path, const std::string& file, bool cache = false,
                             url_downloader_h s = nullptr)
    {
        url_downloader_api_h api = nullptr;
        EXPECT_EQ(0, url_downloader_download(s ? s : svc, TempPath(file).c_str(), server.Url(path).c_str(), cache,
                                             Tag(file), &api));
        return api;
    }
    TestServer server;
    LogCapture log;
    url_downloader_h svc = nullptr;
};

TEST_F(PublicApi, ArgumentsAreCheckedInOrderWithTheirLogLines)
{
    url_downloader_service_t stranger{}; // never registered
    url_downloader_api_h api;
    url_downloader_config_t proxy{const_cast<char*>("http://127.0.0.1:1")}, no_proxy{nullptr};
    struct Case {
        int got, want;
        const char *func, *text;
    } const cases[] = {
        {url_downloader_register("x", nullptr, nullptr, nullptr), 1, "register", "Handle not allocated\n"},
        {url_downloader_download(nullptr, nullptr, nullptr, false, nullptr, nullptr), 1, "download", "NULL service\n"},
        {url_downloader_download(svc, "/p", "u", false, nullptr, nullptr), 15, "download", "NULL api-handle"},
        {url_downloader_download(&stranger, nullptr, nullptr, false, nullptr, &api), 1, "download", "Invalid service"},
        {url_downloader_download(svc, nullptr, nullptr, false, nullptr, &api), 3, "download", "NULL filename"},
        {url_downloader_download(svc, "/p", nullptr, false, nullptr, &api), 2, "download", "NULL URL"},
        {url_downloader_cancel_request(nullptr, nullptr), 1, "cancel_request", "NULL service"},
        {url_downloader_cancel_request(&stranger, nullptr), 1, "cancel_request", "Invalid service"},
        {url_downloader_cancel_request(svc, nullptr), 15, "cancel_request", "Invalid api handle"},
        {url_downloader_cancel_all_requests(nullptr), 1, "cancel_all_requests", "NULL service"},
        {url_downloader_cancel_all_requests(&stranger), 1, "cancel_all_requests", "Invalid service"},
        {url_downloader_configure_network(nullptr, &proxy), 1, "configure_network", "invalid handle"},
        {url_downloader_configure_network(svc, &no_proxy), 19, "configure_network", "invalid handle"},
        {url_downloader_configure_network(&stranger, &proxy), 1, "configure_network", "Invalid service"},
        {url_downloader_configure_network(svc, &proxy), 0, "configure_network", "End.<<<<<<<<<<"},
        {url_downloader_clean(nullptr), 1, "clean", "NULL service"},
        {url_downloader_clean(&stranger), 1, "clean", "Invalid service"},
        {url_downloader_deregister(nullptr), 1, "deregister", "NULL service"},
        {url_downloader_deregister(&stranger), 1, "deregister", "Invalid service"},
    };
    // A refused download clears the caller's request handle.
    for (auto* s : {(url_downloader_h)&stranger, svc}) {
        api = (url_downloader_api_h)&stranger;
        EXPECT_NE(0, url_downloader_download(s, s == svc ? nullptr : "/p", "u", false, nullptr, &api));
        EXPECT_EQ(nullptr, api);
    }
    for (const Case& c : cases) {
        EXPECT_EQ(c.want, c.got) << c.func << ": " << c.text;
        int priority = c.want == 0 ? kDebug : kError;
        EXPECT_TRUE(log.Contains(priority, std::string("url_downloader_") + c.func, c.text))
            << c.func << ": " << c.text;
    }
}

// Every request ends in one callback on the main loop's thread: its file on
// success; no path and DOWNLOAD_FAILED for any failure, a partial body kept.
// Destinations that are not plain files (a FIFO nobody reads, a folder, a
// control file of /proc) fail at once and hold up no other transfer, nor
// finalization; a relative one is the file it named when asked.
TEST_F(PublicApi, EachTransferEndsInOneCallbackWithItsOutcome)
{
    alarm(60); // a blocked engine ends the program
    const std::string body = Pattern(300000, 7);
    ASSERT_EQ(0, mkfifo(TempPath("fifo").c_str(), 0600));
    ASSERT_EQ(0, mkdir(TempPath("folder").c_str(), 0700));
    const std::string comm = ReadFile("/proc/self/comm"), cwd = std::filesystem::current_path();
    std::filesystem::current_path(TempDir());
    TestServer tls(true);
    tls.Route("/ok", {200, {}, body});
    server.Route("/chunked", {200, {{"Cache-Control", "max-age=600"}}, body, true});
    server.Redirect("/r1", "/r2", 301);
    server.Redirect("/r2", "/chunked", 302);
    server.Redirect("/moved", "/none");
    server.Route("/empty", {200, {}, ""});
    for (int status : {203, 204, 206, 304})
        server.Route("/" + std::to_string(status), {status, {}, status == 204 || status == 304 ? "" : "body"});
    server.Route("/dropped", {200, {}, Pattern(50000, 8), false, -1, 20000});
    std::ofstream(TempPath("replaced")) << Pattern(400000, 1); // longer: replaced, not overwritten in part
    const struct {
        std::string url, file;
        int error;
    } cases[] = {
        {server.Url("/chunked"), "replaced", 0},
        {server.Url("/r1"), "moved", 0},
        {tls.Url("/ok"), "tls", 0},
        {server.Url("/none"), "404", 6},
        {server.Url("/moved"), "to404", 6},
        {server.Url("/empty"), "empty", 6},
        {server.Url("/203"), "203", 6},
        {server.Url("/204"), "204", 6},
        {server.Url("/206"), "206", 6},
        {server.Url("/304"), "304", 6},
        {server.Url("/dropped"), "dropped", 6},
        {"http://127.0.0.1:1/", "refused", 6},
        {server.Url("/a"), "/dev/full", 6}, // fails only when closed
        {server.Url("/a"), "no-such-folder/a", 6},
        {server.Url("/a"), "fifo", 6},
        {server.Url("/a"), "folder", 6},
        {server.Url("/a"), "/proc/self/comm", 6},
        {server.Url("/a"), "rel", 0},
    };
    // Given as is: absolute ones and "rel", relative to the folder of the request.
    auto given = [](const std::string& file) { return file[0] == '/' || file == "rel" ? file : TempPath(file); };
    const int64_t before = time(nullptr);
    for (const auto& c : cases) {
        url_downloader_api_h api;
        ASSERT_EQ(0, url_downloader_download(svc, given(c.file).c_str(), c.url.c_str(), false, Tag(c.file), &api));
    }
    std::filesystem::current_path("/");
    ASSERT_TRUE(Deliveries::WaitFor(std::size(cases), 30s));
    RunMainLoopUntil([] { return false; }, 100ms); // a second callback would show now
    const int64_t after = time(nullptr);
    const auto all = Deliveries::All();
    ASSERT_EQ(std::size(cases), all.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " -> " + c.file);
        const Delivery* d = Find(all, c.file);
        ASSERT_TRUE(d != nullptr);
        EXPECT_EQ(std::this_thread::get_id(), d->thread);
        EXPECT_EQ(c.error, d->error);
        EXPECT_EQ(c.error == 0 ? std::optional<std::string>(given(c.file)) : std::nullopt, d->path);
        EXPECT_TRUE(c.error != 0 || c.file == "rel" || body == ReadFile(TempPath(c.file)));
    }
    url_downloader_finalize();
    alarm(0);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(comm, ReadFile("/proc/self/comm"));
    EXPECT_TRUE(
        log.Contains(kError, "url_downloader_body_parser", "Failed to write data to:" + TempPath("fifo") + "\n"));
    EXPECT_EQ(1, CountCacheRows("url='" + server.Url("/a") + "' and filepath='" + TempPath("rel") + "'"));
    EXPECT_FALSE(FileExists(TempPath("empty")));
    EXPECT_EQ(Pattern(50000, 8).substr(0, 20000), ReadFile(TempPath("dropped")));
    for (const auto& r : server.Requests())
        EXPECT_EQ("Korvane User Agent", r.user_agent);
    // A success is admitted with its size and the server's lifetime.
    EXPECT_EQ(1, CountCacheRows("url='" + server.Url("/chunked") + "' and filesize=300000 and expirytime between " +
                                std::to_string(before + 600) + " and " + std::to_string(after + 600)));
    const char* cb = "_url_downloader_response_cb";
    EXPECT_TRUE(log.Contains(kError, cb, "Downloaded failed with http status code as 0"));
    EXPECT_TRUE(log.Contains(kError, cb, "Downloaded failed with http status code as 206"));
    EXPECT_TRUE(log.Contains(kError, cb, "Some error with curl happened: Curl error code 18\n"));
}

// A stalled body holds up no other download (the loop does not wait out its
// select time-out, up to 1 s, to start one), and what it received is in its
// file within a fraction of a second, not when a 64 KiB buffer fills.
TEST_F(PublicApi, AStalledTransferHoldsUpNothingAndItsBytesAreOnDisk)
{
    Get("/slow", "slow"); // 1,000 bytes of an announced 100,000, then a stall
    ASSERT_TRUE(server.WaitForRequests("/slow", 1, 10s));
    EXPECT_TRUE(RunMainLoopUntil([this] { return ReadFile(TempPath("slow")).size() == 1000; }, 500ms));
    const int n = 10;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= n; ++i) {
        Get("/a", "a" + std::to_string(i));
        ASSERT_TRUE(Deliveries::WaitFor(i, 10s));
    }
    const auto each = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start) /
                      n;
    EXPECT_LT(each.count(), 300) << "ms per download beside the stalled one";
    for (const Delivery& d : Deliveries::All())
        EXPECT_EQ(0, d.error);
}

// Past six connections to a host, transfers wait their turn: they can be
// cancelled (16), start when a connection frees up, and are swept by
// cancel-all like any other (finalization: the request-lifetime test).
TEST_F(PublicApi, TransfersQueuedPastTheCapPerHostCancelStartAndAreSwept)
{
    std::vector<url_downloader_api_h> held, queued;
    auto hold = [&](size_t n) { // that many more stalled transfers, each on a connection of its own
        for (size_t sent = held.size() + n; held.size() < sent;)
            held.push_back(Get("/slow", "h" + std::to_string(held.size())));
        ASSERT_TRUE(server.WaitForRequests("/slow", held.size(), 10s));
    };
    hold(6);
    for (int q = 0; q < 4; ++q)
        queued.push_back(Get("/a", "q" + std::to_string(q)));
    EXPECT_FALSE(server.WaitForRequests("/a", 1, 300ms)) << "a transfer past the cap reached the server";
    // A queued one cancelled, then a running one: its connection serves the
    // queued ones left, one after another.
    ASSERT_EQ(0, url_downloader_cancel_request(svc, queued[0]));
    ASSERT_TRUE(Deliveries::WaitFor(1, 10s));
    ASSERT_EQ(0, url_downloader_cancel_request(svc, held[0]));
    ASSERT_TRUE(Deliveries::WaitFor(5, 10s));
    auto all = Deliveries::All();
    for (const char* file : {"q0", "h0", "q1", "q2", "q3"}) {
        ASSERT_TRUE(Find(all, file)) << file;
        EXPECT_EQ(file[0] == 'h' || file[1] == '0' ? 16 : 0, Find(all, file)->error) << file;
    }
    // Cancel-all drops running and queued transfers alike, without callbacks.
    hold(1);
    Get("/a", "q4");
    ASSERT_EQ(0, url_downloader_cancel_all_requests(svc));
    Get("/a", "after"); // served by a freed connection
    ASSERT_TRUE(Deliveries::WaitFor(6, 10s));
    EXPECT_EQ(0, Deliveries::All().back().error);
    EXPECT_EQ(4u, server.RequestCount("/a"));
}

TEST_F(PublicApi, CancelCacheAndClean)
{
    auto ok = Get("/a", "ok");
    auto slow = Get("/slow", "slow");
    ASSERT_TRUE(server.WaitForRequests("/slow", 1, 10s));
    EXPECT_EQ(0, url_downloader_cancel_request(svc, slow));
    ASSERT_TRUE(Deliveries::WaitFor(2, 20s));
    EXPECT_EQ(URL_DOWNLOADER_ERROR_INVALID_API_HANDLE, url_downloader_cancel_request(svc, ok));
    Get("/a", "hit", true); // answered by the entry that "ok" made without the flag
    Get("/a", "again");     // fetched again, but recorded once
    ASSERT_TRUE(Deliveries::WaitFor(4, 20s));
    RunMainLoopUntil([] { return false; }, 100ms);

    auto all = Deliveries::All();
    ASSERT_EQ(4u, all.size());
    const std::tuple<const char*, int, std::optional<std::string>> expected[] = {{"ok", 0, TempPath("ok")},
                                                                                 {"slow", 16, std::nullopt},
                                                                                 {"hit", 0, TempPath("ok")},
                                                                                 {"again", 0, TempPath("again")}};
    for (const auto& [file, error, path] : expected) {
        ASSERT_TRUE(Find(all, file)) << file;
        EXPECT_EQ(error, Find(all, file)->error) << file;
        EXPECT_EQ(path, Find(all, file)->path) << file;
    }
    EXPECT_EQ(Pattern(5000, 1), ReadFile(TempPath("ok")));
    EXPECT_FALSE(FileExists(TempPath("hit")));
    EXPECT_EQ(2u, server.RequestCount("/a"));
    EXPECT_EQ(1, CountCacheRows("appname='app'"));
    url_downloader_h nameless; // other applications' rows stay: the client's cache test shows it
    ASSERT_EQ(0, url_downloader_register(nullptr, nullptr, nullptr, &nameless));
    EXPECT_EQ(0, url_downloader_clean(svc));
    EXPECT_EQ(0, CountCacheRows("appname='app'"));
    EXPECT_EQ(URL_DOWNLOADER_ERROR_CACHE_CLEAN_FAILED, url_downloader_clean(nameless));
}

std::atomic<int> g_deregistered{-1}, g_cancelled_inside{-1};
url_downloader_h g_self;

TEST_F(PublicApi, DeregisterDropsTransfersInFlightAndWorksFromInsideTheCallback)
{
    Get("/slow", "s1");
    ASSERT_TRUE(server.WaitForRequests("/slow", 1, 10s));
    EXPECT_EQ(0, url_downloader_deregister(svc));
    url_downloader_api_h api;
    EXPECT_EQ(1, url_downloader_download(svc, "/p", "u", false, nullptr, &api));

    auto deregister_self = [](url_downloader_api_h request, void*, void*, int) {
        // The handle is still valid here; the cancel comes too late to matter.
        g_cancelled_inside = url_downloader_cancel_request(g_self, request);
        g_deregistered = url_downloader_deregister(g_self);
        return true;
    };
    ASSERT_EQ(0, url_downloader_register("self", deregister_self, nullptr, &g_self));
    Get("/a", "x", false, g_self);
    Get("/slow", "y", false, g_self);
    ASSERT_TRUE(RunMainLoopUntil([] { return g_deregistered != -1; }, 10s));
    EXPECT_EQ(0, g_deregistered);
    EXPECT_EQ(0, g_cancelled_inside);
    EXPECT_EQ(1, url_downloader_cancel_all_requests(g_self));
    EXPECT_EQ(0u, Deliveries::Count());
}
TEST_F(PublicApi, AConfiguredProxyCarriesTheNextDownloads)
{
    TestServer proxy;
    proxy.Route("/p", {200, {}, "proxied"});
    std::string address = proxy.Url("").insert(7, "alice:pr0xyPW@"); // credentials never reach the log
    url_downloader_config_t config{address.data()};
    ASSERT_EQ(0, url_downloader_configure_network(svc, &config));
    testing::internal::CaptureStderr(); // libcurl's trace
    url_downloader_api_h api;
    ASSERT_EQ(0, url_downloader_download(svc, TempPath("p").c_str(), "http://bob:ur1PW@example.invalid/p", false,
                                         Tag("p"), &api));
    ASSERT_TRUE(Deliveries::WaitFor(1, 20s));
    EXPECT_EQ(0, Deliveries::All()[0].error);
    EXPECT_EQ("proxied", ReadFile(TempPath("p")));
    ASSERT_EQ(1u, proxy.Requests().size());
    EXPECT_TRUE(proxy.Requests()[0].via_proxy);
    EXPECT_TRUE(log.ContainsText("[http://alice:***@127.0.0.1:"));
    EXPECT_TRUE(log.ContainsText("bob:***@example.invalid"));
    EXPECT_FALSE(log.ContainsText("pr0xyPW") || log.ContainsText("ur1PW"));
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, trace.find("\nProxy-Authorization: Basic ***\r\n")) << trace;
    EXPECT_EQ(std::string::npos, trace.find("YWxpY2U6cHIweHlQVw")) << "alice:pr0xyPW in base64";
}

template <typename Done>
bool Eventually(Done done, std::chrono::milliseconds timeout) // without running the main loop
{
    for (auto end = std::chrono::steady_clock::now() + timeout; !done(); std::this_thread::sleep_for(5ms))
        if (std::chrono::steady_clock::now() > end)
            return false;
    return true;
}

TEST(Lifecycle, RacingFirstRegistrationsStartTheLibraryOnceAndFinalizeEndsItsThreads)
{
    LogCapture log;
    url_downloader_finalize();
    EXPECT_TRUE(log.Contains(kError, "url_downloader_finalize", "Service not started. Nothing to be done"));
    // A sanitizer's own thread comes with the first one; the joined thread
    // itself may stay listed for a moment.
    const size_t alone = Entries("/proc/self/task");
    std::thread([] {}).join();
    const size_t threads = Entries("/proc/self/task", alone);
    pthread_barrier_t go;
    pthread_barrier_init(&go, nullptr, 8);
    std::vector<std::future<url_downloader_error>> clients;
    for (int i = 0; i < 8; ++i)
        clients.push_back(std::async(std::launch::async, [&go] {
            url_downloader_h svc;
            pthread_barrier_wait(&go);
            return url_downloader_register("app", nullptr, nullptr, &svc);
        }));
    for (auto& c : clients)
        EXPECT_EQ(0, c.get());
    pthread_barrier_destroy(&go);
    EXPECT_EQ(1u, log.Count(kDebug, "_url_downloader_create_pipe", "Pipe created succesfully\n"));
    EXPECT_EQ(threads + 2, Entries("/proc/self/task", threads + 2)); // the processing and the transfer thread
    url_downloader_finalize();
    EXPECT_EQ(threads, Entries("/proc/self/task", threads));

    // Short of descriptors, the first registration fails at one step or
    // another; after a finalize no thread or descriptor is left behind.
    const size_t fds = Entries("/proc/self/fd");
    rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    std::set<int> seen;
    for (rlim_t spare = 0; !seen.count(0) && spare < 16; ++spare) {
        const int lowest_free = open("/dev/null", O_RDONLY);
        close(lowest_free);
        rlimit tight{(rlim_t)lowest_free + spare, saved.rlim_max};
        url_downloader_h svc;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
        seen.insert(url_downloader_register("app", nullptr, nullptr, &svc));
        setrlimit(RLIMIT_NOFILE, &saved);
        url_downloader_finalize();
        EXPECT_EQ(threads, Entries("/proc/self/task", threads)) << spare << " spare";
        EXPECT_EQ(fds, Entries("/proc/self/fd", fds)) << spare << " spare";
    }
    EXPECT_EQ((std::set<int>{0, URL_DOWNLOADER_ERROR_PIPE_CREATION_FAILED,
                             URL_DOWNLOADER_ERROR_THREAD_CREATION_FAILED}),
              seen);
    url_downloader_finalize();
}

TEST_F(PublicApi, CallsMadeWhileFinalizingAreRefused)
{
    url_downloader_h other;
    url_downloader_api_h api;
    Get("/a", "a");
    ASSERT_TRUE(Deliveries::WaitFor(1, 10s));
    // Another connection holds the write lock, so the next admission keeps
    // the processing thread, and with it the finalization, busy.
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(CacheDbPath().c_str(), &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    log.Clear();
    server.Route("/b", {200, {}, "b"});
    Get("/b", "b"); // not cached yet: an admission
    ASSERT_TRUE(Eventually([&] { return log.ContainsText("Adding to cache"); }, 5s));
    for (int i = 0; i < 10; ++i) // the processing thread goes round with these after the lock
        Get("/none", "n" + std::to_string(i));
    auto finalizing = std::async(std::launch::async, url_downloader_finalize);
    auto finalized = [&] { return finalizing.wait_for(0s) == std::future_status::ready; };
    auto restarted = std::async(std::launch::async, [&] { // from destroying back to started
        bool destroying = false;
        for (int state = 0; !finalized(); destroying = destroying || state == URL_DOWNLOADER_STATE_DESTROYING)
            if ((state = _url_downloader_load_state()) == URL_DOWNLOADER_STATE_STARTED && destroying)
                return true;
        return false;
    });
    EXPECT_TRUE(Eventually([&] { return url_downloader_cancel_request(svc, nullptr) == 17; }, 5s));
    for (int rc : {url_downloader_cancel_all_requests(svc), url_downloader_register("x", nullptr, nullptr, &other),
                   url_downloader_download(svc, "/p", "u", false, nullptr, &api), url_downloader_deregister(svc),
                   url_downloader_clean(svc)})
        EXPECT_EQ(17, rc);
    // Replacing a proxy does not wait for the finalization: the service is going.
    auto configuring = std::async(std::launch::async, [this] {
        url_downloader_config_t config{const_cast<char*>("http://127.0.0.1:9")};
        return url_downloader_configure_network(svc, &config);
    });
    EXPECT_EQ(std::future_status::ready, configuring.wait_for(5s));
    url_downloader_finalize();
    EXPECT_TRUE(log.Contains(kError, "url_downloader_finalize", "Service is in destroying state"));
    EXPECT_FALSE(finalized());
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    if (!Eventually(finalized, 20s)) {
        ADD_FAILURE() << "url_downloader_finalize did not return";
        std::_Exit(1); // the stuck threads cannot be recovered
    }
    EXPECT_FALSE(restarted.get()) << "started again during the finalization";
    EXPECT_EQ(1, configuring.get());
    EXPECT_EQ(0, url_downloader_register("again", nullptr, nullptr, &other));
}
} // namespace
