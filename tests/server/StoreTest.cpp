// The stores on both engines: each case runs on a SQLite file and on a real PostgreSQL, through
// two instances of the database where it matters (two servers sharing one PostgreSQL).
#include "PostgresServer.h"
#include "ServerHarness.h"

#include "server/AccountStore.h"
#include "server/DropStore.h"
#include "server/TokenSigner.h"
#include "server/database/Migrations.h"
#include "server/database/PostgresConnection.h"
#include "server/database/SigningSecret.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <sqlite3.h>

#include <fstream>
#include <mutex>
#include <thread>

namespace {

using Outcome = AccountStore::Outcome;

PasswordHasher cheapHasher()
{
    return PasswordHasher(PasswordHasher::kMinimumIterations);
}

Drop store(DropStore& drops, std::int64_t account, const std::string& bytes, std::optional<std::int64_t> expiresIn = {})
{
    auto upload = drops.beginUpload();
    const iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
    upload->append(std::span<const iovec>(&piece, 1));
    return drops.commit(*upload, {account, "note.txt", "text/plain", 2.0, expiresIn});
}

std::vector<std::string> codesOf(const DropStore::Page& page)
{
    std::vector<std::string> codes;
    for (const Drop& drop : page.drops)
        codes.push_back(drop.code);
    return codes;
}

std::string engineName(const testing::TestParamInfo<Database::Engine>& info)
{
    return info.param == Database::Engine::Sqlite ? "Sqlite" : "Postgresql";
}

class StoreTest : public testing::TestWithParam<Database::Engine> {
protected:
    void SetUp() override
    {
        m_folder = makeTemporaryFolder("store");
        if (GetParam() == Database::Engine::Sqlite) {
            m_url = database::DatabaseUrl::sqliteFile(m_folder / "parcly.db");
            return;
        }
        std::string whyNot;
        PostgresServer* server = PostgresServer::get(whyNot);
        if (!server)
            GTEST_SKIP() << whyNot;
        m_url = database::DatabaseUrl::parse(server->createDatabase()).value();
    }

    // One more instance of the database: connections of its own on the same records.
    std::unique_ptr<Database> open() const { return m_url.open(); }

    std::filesystem::path dataFolder(const std::string& name) const
    {
        std::filesystem::create_directories(m_folder / name);
        return m_folder / name;
    }

    std::filesystem::path m_folder;
    database::DatabaseUrl m_url;
};

TEST_P(StoreTest, AccountsAreUniqueWhateverTheCaseOfTheirAddressAndSignIn)
{
    const auto db = open();
    AccountStore accounts(*db, cheapHasher());
    EXPECT_EQ(accounts.create("Ada@Parcly.test", "right horse"), AccountStore::Created::Ok);
    EXPECT_EQ(accounts.create("ada@parcly.TEST", "other"), AccountStore::Created::EmailTaken);
    const auto found = accounts.find("ADA@parcly.test");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->email, "Ada@Parcly.test");

    const auto signedIn = accounts.authenticate("ada@PARCLY.test", "right horse", "192.0.2.1");
    EXPECT_EQ(signedIn.outcome, Outcome::Ok);
    EXPECT_EQ(signedIn.account.id, found->id);
    EXPECT_EQ(accounts.authenticate("Ada@Parcly.test", "wrong", "192.0.2.1").outcome, Outcome::WrongPassword);
    EXPECT_EQ(accounts.authenticate("nobody@parcly.test", "right horse", "192.0.2.1").outcome, Outcome::UnknownUser);

    // Past the lookup (a registration racing another), the database itself refuses the address.
    auto session = db->session();
    try {
        session.prepare("INSERT INTO accounts (email, password_hash, created_at) VALUES (?, 'x', 0)").bind(1, "ADA@PARCLY.TEST").step();
        ADD_FAILURE() << "a second account for the same address";
    } catch (const DatabaseError& error) {
        EXPECT_TRUE(error.isConstraintViolation()) << error.what();
    }
}

TEST_P(StoreTest, DropsAreRecordedFoundPagedDeletedAndSwept)
{
    const auto db = open();
    AccountStore accounts(*db, cheapHasher());
    accounts.create("owner@parcly.test", "pass");
    const std::int64_t owner = accounts.find("owner@parcly.test")->id;
    DropStore drops(*db, dataFolder("data"));

    std::vector<Drop> made;
    for (int i = 0; i < 5; ++i)
        made.push_back(store(drops, owner, "drop number " + std::to_string(i)));
    const auto found = drops.find(made[2].code);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, made[2].id);
    EXPECT_EQ(found->accountId, owner);
    EXPECT_EQ(found->contentType, "text/plain");
    EXPECT_EQ(found->size, 13u);
    EXPECT_EQ(found->pixelDensity, 2.0);
    EXPECT_FALSE(found->expiresAt);
    EXPECT_EQ(found->state(TokenSigner::now()), Drop::State::Live);
    EXPECT_FALSE(drops.find("Nope1234"));

    // Newest first, two at a time, each page naming where the next begins.
    const auto first = drops.listForAccount(owner, 2, std::nullopt);
    EXPECT_EQ(codesOf(first), (std::vector{made[4].code, made[3].code}));
    ASSERT_TRUE(first.next);
    const auto second = drops.listForAccount(owner, 2, first.next);
    EXPECT_EQ(codesOf(second), (std::vector{made[2].code, made[1].code}));
    const auto last = drops.listForAccount(owner, 2, second.next);
    EXPECT_EQ(codesOf(last), std::vector{made[0].code});
    EXPECT_FALSE(last.next);

    EXPECT_FALSE(drops.remove(owner + 1, made[4].code)) << "someone else's drop";
    EXPECT_TRUE(drops.remove(owner, made[4].code));
    EXPECT_FALSE(drops.remove(owner, made[4].code)) << "deleted already";
    EXPECT_EQ(drops.find(made[4].code)->state(TokenSigner::now()), Drop::State::Deleted);
    EXPECT_FALSE(std::filesystem::exists(drops.contentPath(made[4].code)));
    EXPECT_EQ(drops.countForAccount(owner), 4);
    EXPECT_EQ(codesOf(drops.listForAccount(owner, 1, std::nullopt)), std::vector{made[3].code});

    const Drop brief = store(drops, owner, "gone in a minute", 60);
    ASSERT_TRUE(brief.expiresAt);
    EXPECT_EQ(drops.sweepExpired(TokenSigner::now()), 0u);
    const std::int64_t later = *brief.expiresAt + 1;
    EXPECT_EQ(drops.sweepExpired(later), 1u);
    EXPECT_EQ(drops.sweepExpired(later), 0u);
    EXPECT_FALSE(std::filesystem::exists(drops.contentPath(brief.code)));
    EXPECT_EQ(drops.find(brief.code)->state(later), Drop::State::Expired);
    EXPECT_TRUE(std::filesystem::exists(drops.contentPath(made[0].code)));
}

TEST_P(StoreTest, ACodeAnotherInstanceTookIsDrawnAgainBeforeOrAtTheInsert)
{
    const auto one = open();
    const auto other = open();
    AccountStore accounts(*one, cheapHasher());
    accounts.create("owner@parcly.test", "pass");
    const std::int64_t owner = accounts.find("owner@parcly.test")->id;

    // A row for "Xx1Xx1Xx" turning up between the check and the insert, as when another instance
    // records the same code at that moment: the database refuses the insert as a duplicate.
    if (GetParam() == Database::Engine::Sqlite) {
        one->session().exec(
            "CREATE TRIGGER racing BEFORE INSERT ON drops WHEN NEW.code = 'Xx1Xx1Xx' BEGIN SELECT RAISE(ABORT, 'taken'); END");
    } else {
        one->session().exec("CREATE FUNCTION racing() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.code = 'Xx1Xx1Xx' THEN "
                            "RAISE unique_violation; END IF; RETURN NEW; END $$; "
                            "CREATE TRIGGER racing BEFORE INSERT ON drops FOR EACH ROW EXECUTE FUNCTION racing()");
    }

    DropStore first(*one, dataFolder("first"));
    const Drop taken = store(first, owner, "first");
    const std::vector<std::string> codes = {taken.code, "Xx1Xx1Xx", "Zz9Zz9Zz"};
    size_t drawn = 0;
    DropStore second(*other, dataFolder("second"), [&] { return codes.at(drawn++); });
    const Drop made = store(second, owner, "second");
    EXPECT_EQ(made.code, "Zz9Zz9Zz");
    EXPECT_EQ(drawn, 3u);
    EXPECT_EQ(filesIn(dataFolder("second") / "drops"), std::vector<std::string>{"Zz9Zz9Zz"});
    EXPECT_FALSE(second.find("Xx1Xx1Xx"));
    ASSERT_TRUE(first.find(made.code));
    EXPECT_EQ(first.find(made.code)->id, made.id);
    EXPECT_EQ(second.find(taken.code)->id, taken.id);
}

TEST_P(StoreTest, WrongPasswordsCountOnceAcrossInstancesSharingTheDatabase)
{
    const auto one = open();
    const auto other = open();
    AccountStore first(*one, cheapHasher());
    AccountStore second(*other, cheapHasher());
    ASSERT_EQ(first.create("target@parcly.test", "right"), AccountStore::Created::Ok);
    ASSERT_EQ(first.authenticate("target@parcly.test", "right", "203.0.113.5").outcome, Outcome::Ok);

    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(first.authenticate("target@parcly.test", "guess", "198.51.100.7").outcome, Outcome::WrongPassword) << i;
    const auto eleventh = second.authenticate("target@parcly.test", "guess", "198.51.100.7");
    if (one->sharedBetweenInstances()) {
        EXPECT_EQ(eleventh.outcome, Outcome::Throttled);
        EXPECT_GE(eleventh.retryAfter.count(), 1);
        EXPECT_LE(eleventh.retryAfter.count(), 6);
        EXPECT_EQ(second.authenticate("someone@parcly.test", "guess", "198.51.100.7").outcome, Outcome::Throttled)
            << "unknown users count against the address";
    } else {
        EXPECT_EQ(eleventh.outcome, Outcome::WrongPassword) << "a server alone on its SQLite file counts for itself";
    }
    // The owner, from where they signed in before, is not locked out by the guessing.
    EXPECT_EQ(second.authenticate("target@parcly.test", "right", "203.0.113.5").outcome, Outcome::Ok);
}

TEST_P(StoreTest, InstancesShareOneSigningSecretAndOneSchema)
{
    const auto one = open();
    const auto other = open();
    const std::string secret = database::loadOrCreateSigningSecret(*one);
    EXPECT_EQ(secret.size(), TokenSigner::kSecretBytes);
    EXPECT_EQ(database::loadOrCreateSigningSecret(*other), secret);
    const std::string token = TokenSigner(secret).issue("ada@parcly.test");
    EXPECT_TRUE(TokenSigner(database::loadOrCreateSigningSecret(*other)).verify(token));

    database::replaceSigningSecret(*other);
    const std::string replaced = database::loadOrCreateSigningSecret(*one);
    EXPECT_NE(replaced, secret);
    EXPECT_FALSE(TokenSigner(replaced).verify(token));

    // Every step recorded once, however many instances opened the database.
    auto session = one->reader();
    auto steps = session.prepare("SELECT COUNT(*), MAX(version) FROM schema_migrations");
    ASSERT_TRUE(steps.step());
    const auto known = static_cast<std::int64_t>(database::migrationsFor(GetParam()).size());
    EXPECT_EQ(steps.integer(0), known);
    EXPECT_EQ(steps.integer(1), known);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, testing::Values(Database::Engine::Sqlite, Database::Engine::Postgresql), engineName);

// A data folder an older server left: schema 4 in the file's header alone, the secret in a file.
TEST(SqliteUpgrade, AnOlderServersFileUpgradesAndItsSecretKeepsSigning)
{
    const auto folder = makeTemporaryFolder("upgrade");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "parcly.db").c_str(), &db), SQLITE_OK);
    for (const auto& step : database::migrationsFor(Database::Engine::Sqlite).first(4))
        ASSERT_EQ(sqlite3_exec(db, std::string(step.sql).c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << step.name;
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO accounts (email, password_hash, created_at) VALUES ('old@parcly.test', 'x', 1); "
                           "PRAGMA user_version = 4",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    const std::string earlier(40, 's');
    std::ofstream(folder / "secret.key", std::ios::binary) << earlier;

    {
        Database upgraded(folder / "parcly.db");
        EXPECT_EQ(database::loadOrCreateSigningSecret(upgraded, folder / "secret.key"), earlier);
        EXPECT_TRUE(AccountStore(upgraded, cheapHasher()).find("OLD@parcly.test"));
        auto session = upgraded.reader();
        auto version = session.prepare("PRAGMA user_version");
        ASSERT_TRUE(version.step());
        EXPECT_EQ(version.integer(0), static_cast<std::int64_t>(database::migrationsFor(Database::Engine::Sqlite).size()));
    }
    // Kept from now on, also once the file is gone.
    std::filesystem::remove(folder / "secret.key");
    Database reopened(folder / "parcly.db");
    EXPECT_EQ(database::loadOrCreateSigningSecret(reopened, folder / "secret.key"), earlier);

    ASSERT_EQ(sqlite3_open((folder / "parcly.db").c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    try {
        Database newer(folder / "parcly.db");
        ADD_FAILURE() << "opened a file of a newer server";
    } catch (const DatabaseError& error) {
        EXPECT_NE(std::string(error.what()).find("newer"), std::string::npos) << error.what();
    }
}

TEST(PostgresPlaceholders, AreNumberedOutsideQuotesAndComments)
{
    EXPECT_EQ(database::numberedPlaceholders("SELECT '?', 'it''s ?', \"odd?\" FROM t WHERE a = ? AND b = ?3 AND c = ? -- ?\n"
                                             "/* ? */ AND d = ?"),
              "SELECT '?', 'it''s ?', \"odd?\" FROM t WHERE a = $1 AND b = $3 AND c = $4 -- ?\n/* ? */ AND d = $5");
    EXPECT_EQ(database::numberedPlaceholders("UPDATE t SET x = ?1 WHERE y <= ?1 LIMIT ?2"), "UPDATE t SET x = $1 WHERE y <= $1 LIMIT $2");
}

// What the command line does with a database it cannot use: one line, exit status 2.
TEST(DatabaseOption, RefusesPasswordsAndMalformedOrUnreachableDatabasesWithOneLine)
{
    const auto run = [](const QStringList& arguments) {
        QProcess server;
        server.start(QStringLiteral(PARCLY_SERVER_PATH),
                     QStringList{"--listen", "127.0.0.1:0", "--data", QString::fromStdString(makeTemporaryFolder("option").string())}
                         + arguments);
        server.waitForFinished(30000);
        return std::pair{server.exitCode(), QString::fromUtf8(server.readAllStandardError())};
    };
    const auto [withPassword, passwordLog] = run({"--database", "postgresql://parcly:hunter2@127.0.0.1/parcly"});
    EXPECT_EQ(withPassword, 2);
    EXPECT_TRUE(passwordLog.contains("PGPASSWORD")) << passwordLog.toStdString();
    EXPECT_FALSE(passwordLog.contains("hunter2")) << passwordLog.toStdString();

    EXPECT_EQ(run({"--database", "mysql://db/parcly"}).first, 2);
    EXPECT_EQ(run({"--database", "postgresql://parcly@127.0.0.1:5432/parcly?nonsense=1"}).first, 2);

    const auto [unreachable, unreachableLog] = run({"--database", "postgresql://parcly@127.0.0.1:1/parcly?connect_timeout=5"});
    EXPECT_EQ(unreachable, 2);
    EXPECT_TRUE(unreachableLog.startsWith("parcly-server: cannot use the database: ")) << unreachableLog.toStdString();
    EXPECT_EQ(unreachableLog.trimmed().count('\n'), 0) << unreachableLog.toStdString();
}

TEST(DatabaseOption, RotatingTheSigningKeyReplacesIt)
{
    const auto data = makeTemporaryFolder("rotate");
    const auto rotate = [&] {
        QProcess command;
        command.start(QStringLiteral(PARCLY_SERVER_PATH), {"--data", QString::fromStdString(data.string()), "rotate-signing-key"});
        command.waitForFinished(30000);
        EXPECT_EQ(command.exitCode(), 0) << command.readAllStandardError().toStdString();
        Database db(data / "parcly.db");
        return database::loadOrCreateSigningSecret(db);
    };
    const std::string first = rotate();
    EXPECT_EQ(first.size(), TokenSigner::kSecretBytes);
    EXPECT_NE(rotate(), first);
}

// Two servers with data folders of their own on one PostgreSQL: an account made on one signs in
// on the other.
TEST(SharedDatabase, AnAccountRegisteredOnOneServerSignsInOnAnother)
{
    std::string whyNot;
    PostgresServer* postgres = PostgresServer::get(whyNot);
    if (!postgres)
        GTEST_SKIP() << whyNot;
    const std::string url = postgres->createDatabase();
    const auto onDatabase = [&](ServerOptions& options) { options.database = url; };
    RunningService one(onDatabase);
    RunningService other(onDatabase);
    const Credentials ada = registerAccount(one, "ada@parcly.test");
    const auto me = other.client().Get("/users/me", basicAuthorization(ada));
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 200) << me->body;
    const auto uploaded = upload(other, ada, {"shared", "a.txt", "text/plain"});
    ASSERT_TRUE(uploaded);
    EXPECT_EQ(uploaded->status, 201) << uploaded->body;
}

// Servers starting together on a new database: one applies the schema, the others wait and find
// it applied (without the lock, two would create the same tables at once and fail).
TEST(SharedDatabase, InstancesStartingAtOnceApplyTheSchemaOnce)
{
    std::string whyNot;
    PostgresServer* postgres = PostgresServer::get(whyNot);
    if (!postgres)
        GTEST_SKIP() << whyNot;
    const std::string url = postgres->createDatabase();
    std::vector<std::unique_ptr<Database>> opened(6);
    std::vector<std::string> failures;
    std::mutex mutex;
    {
        std::vector<std::jthread> starting;
        for (auto& database : opened) {
            starting.emplace_back([&] {
                try {
                    database = std::make_unique<Database>(Database::Postgresql{url, 1});
                } catch (const DatabaseError& error) {
                    std::lock_guard lock(mutex);
                    failures.emplace_back(error.what());
                }
            });
        }
    }
    EXPECT_TRUE(failures.empty()) << failures.front();
    ASSERT_TRUE(opened.front());
    auto session = opened.front()->session();
    auto steps = session.prepare("SELECT COUNT(*) FROM schema_migrations");
    ASSERT_TRUE(steps.step());
    EXPECT_EQ(steps.integer(0), static_cast<std::int64_t>(database::migrationsFor(Database::Engine::Postgresql).size()));
}

// Sessions the server ends (a restart, an administrator) are opened again at their next use.
TEST(SharedDatabase, ConnectionsTheServerEndedAreOpenedAgain)
{
    std::string whyNot;
    PostgresServer* postgres = PostgresServer::get(whyNot);
    if (!postgres)
        GTEST_SKIP() << whyNot;
    const std::string url = postgres->createDatabase();
    Database db(Database::Postgresql{url, 2});
    AccountStore accounts(db, cheapHasher());
    ASSERT_EQ(accounts.create("kept@parcly.test", "pass"), AccountStore::Created::Ok);
    postgres->endSessions(url);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(accounts.find("kept@parcly.test")) << i;
    EXPECT_EQ(accounts.create("new@parcly.test", "pass"), AccountStore::Created::Ok);
}

} // namespace
