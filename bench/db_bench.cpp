// Timed tool: builds mail stores of given sizes through Db and prints insert
// throughput, folder pages and counts in every order, phrase searches and
// memory use.
//
//   db_bench [--sizes 100000,1000000] [--dir PATH] [--reuse] [--repeat N] [--store-letters N] [--open-only]
//            [--search-only]
//
// --open-only: only the folder opening figures (count and first page in every
// order and filter), on a store filled or reused.
// --search-only: only the phrase search figures, on stores already built.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "core/letters_filter.h"
#include "figure.h"
#include "core/logger.h"
#include "store/db.h"
#include "store/db_search.h"
#include "store/db_storage.h"

namespace {

using cv::db::Db;
using cv::db::DbSavepoint;
using Clock = std::chrono::steady_clock;

// The word lists feed the generated letters, and the search cases further down rely on their
// words: "отчёт" occurs among the document kinds and attachment names, "поставке оборудования"
// among the topics. "турбины" is in none of the lists, so that the rare sentence added in
// FillStore stays its source in the filled letters. Changing a word here can turn a broad search
// into an empty one.
const char* const kSurnames[] = {
    "Иванов",   "Петров",  "Сидоров", "Смирнов",  "Кузнецов", "Попов",   "Васильев", "Соколов",  "Михайлов", "Новиков",
    "Фёдоров",  "Морозов", "Волков",  "Алексеев", "Лебедев",  "Семёнов", "Егоров",   "Павлов",   "Козлов",   "Степанов",
    "Николаев", "Орлов",   "Андреев", "Макаров",  "Никитин",  "Захаров", "Зайцев",   "Соловьёв", "Борисов",  "Яковлев",
};
const char* const kDepartments[] = {
    "бухгалтерия",         "канцелярия",     "отдел кадров", "склад",    "юридический отдел",
    "служба безопасности", "плановый отдел", "филиал",       "приёмная", "ИТ-отдел"};
const char* const kDocKinds[] = {"Отчёт",       "Справка", "Письмо",  "Запрос", "Протокол",
                                 "План",        "Смета",   "Договор", "Приказ", "Служебная записка",
                                 "Уведомление", "Акт"};
const char* const kTopics[] = {
    "о поставке оборудования", "по ремонту помещений",  "о командировке сотрудников", "о закупке материалов",
    "о проведении совещания",  "по итогам квартала",    "о выполнении работ",         "о согласовании бюджета",
    "по охране труда",         "о продлении договора",  "по инвентаризации склада",   "о графике отпусков",
    "о замене картриджей",     "по обучению персонала", "о вводе в эксплуатацию",     "о приёмке выполненных работ"};
const char* const kMonths[] = {"январь", "февраль", "март",     "апрель",  "май",    "июнь",
                               "июль",   "август",  "сентябрь", "октябрь", "ноябрь", "декабрь"};
const char* const kSentences[] = {
    "Прошу рассмотреть прилагаемые документы и сообщить решение до конца недели.",
    "Направляем на согласование проект договора с учётом замечаний юридического отдела.",
    "В соответствии с планом работ сообщаем о готовности объекта к приёмке.",
    "Просим обеспечить присутствие ответственных сотрудников на совещании.",
    "Сведения о фактических затратах приведены в таблице в приложении.",
    "Срок исполнения поручения переносится в связи с задержкой поставки.",
    "Оплата будет произведена после подписания акта выполненных работ.",
    "Замечания к документу просим направить в канцелярию в письменном виде.",
    "Копию приказа довести до сведения всех подразделений под подпись.",
    "Инвентаризация материальных ценностей назначена на первую декаду месяца.",
    "Прошу выделить транспорт для доставки оборудования на склад.",
    "По результатам проверки нарушений не выявлено, акт прилагается.",
    "Предлагаю обсудить вопрос на ближайшем заседании комиссии.",
    "Информируем о изменении реквизитов организации с первого числа.",
    "Счёт на оплату будет выставлен после согласования спецификации.",
    "Просим подтвердить получение настоящего письма ответным сообщением.",
    "Ответственным за исполнение назначен начальник планового отдела.",
    "Для оформления пропусков необходимо представить список участников.",
    "Материалы к докладу следует подготовить не позднее пятницы.",
    "Работы выполнены в полном объёме и в установленные сроки.",
};
const char* const kAttachmentNames[] = {"смета",  "договор", "акт",    "спецификация", "протокол",
                                        "приказ", "отчёт",   "график", "скан",         "презентация"};
const char* const kExtensions[] = {"pdf", "docx", "xlsx", "odt", "jpg", "zip"};

// The array is taken by reference so that N is deduced and an index cannot run past the end, even
// when a list grows. Each call uses up one number of the generator, so adding a call shifts
// everything drawn after it from the same seed.
template <typename T, size_t N>
const T& Pick(std::mt19937_64& rng, const T (&items)[N])
{
    return items[rng() % N];
}

// The first five ids are fixed numbers that no code here creates, so an opened store has to have
// these folders already. The user ids come from MakeFolders.
struct FolderIds {
    uint32_t inbox = 1, outbox = 2, trash = 3, audit = 4, drafts = 5;
    std::vector<uint32_t> user;
};

// The second number of statm is the resident size in pages, so it is scaled by the page size: with
// 4096-byte pages, 2560 pages give 2560 * 4 = 10240 KiB. If the file cannot be read, the result is
// 0. It works on Linux only.
long CurrentRssKb()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Linux gives ru_maxrss in KiB. It is the peak of the whole process and does not fall again, so
// with several sizes in one run a later store's peak includes that of the earlier ones.
long MaxRssKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Converting to a double duration keeps the fraction: 1,500,000 ns become 1.5, where whole
// milliseconds would give 1.
double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Best of `repeat` runs, in milliseconds.
double Time(int repeat, const std::function<void()>& fn)
{
    // Starts above any real time so that the first run replaces it. With `repeat` below 1 this
    // value itself would be returned, which is why main raises --repeat to at least 1. The minimum
    // is kept because other load on the machine can only add time to a run.
    double best = 1e300;
    for (int i = 0; i < repeat; ++i) {
        const auto start = Clock::now();
        fn();
        best = std::min(best, Ms(Clock::now() - start));
    }
    return best;
}

// Creates the 400 contacts in one savepoint and returns the ids that were accepted. FillStore
// takes the first as the own node and divides by size() - 1 to draw the others, so it needs at
// least two of them.
std::vector<uint32_t> MakeContacts(Db& db)
{
    std::vector<uint32_t> ids;
    DbSavepoint savepoint(db, "Contacts");
    std::mt19937_64 rng(7);
    for (uint32_t i = 0; i < 400; ++i) {
        // The step of 37 keeps the ids distinct, and every third one has the top bit set, so ids
        // beyond the signed 32-bit range are stored as well. For i = 3: 0x0A000000 + 111 +
        // 0x80000000 = 0x8A00006F.
        const uint32_t id = 0x0A000000u + i * 37 + (i % 3 == 0 ? 0x80000000u : 0);
        // The two initials count like digits in base 26: i = 27 gives 'A' + 1 and 'A' + 1, so
        // "B.B.".
        const std::string name = fmt::format("{} {}.{}. ({})", Pick(rng, kSurnames), char('A' + i % 26),
                                             char('A' + (i / 26) % 26), Pick(rng, kDepartments));
        if (db.CreateContact(id, name, false) != 0) ids.push_back(id);
    }
    savepoint.Commit();
    return ids;
}

// Adds 20 user folders. The reports address a user folder by the plain number 6, which holds while
// the first folder created here gets the id after the five fixed ones. Creating another folder
// before these would point the reports at the wrong one.
FolderIds MakeFolders(Db& db)
{
    FolderIds folders;
    for (int i = 0; i < 20; ++i) {
        folders.user.push_back(db.CreateFolder(fmt::format("Проект {}", i + 1), 5, 0));
    }
    return folders;
}

// Builds `count` letters; returns letters inserted per second.
double FillStore(Db& db, uint64_t count)
{
    // Contacts and folders come first because the letters refer to their ids. Both are made before
    // the clock starts, so the returned rate covers the letters alone.
    const auto contacts = MakeContacts(db);
    const FolderIds folders = MakeFolders(db);
    const uint32_t self = contacts.front();
    // A fixed seed makes repeated runs of one build draw the same letters, so their figures can be
    // compared.
    std::mt19937_64 rng(42);
    const int64_t start = 1500000000;
    const auto begin = Clock::now();
    constexpr uint64_t kBatch = 1000;
    // `done` is advanced by the inner loop, once per letter, and the outer loop just opens the
    // next batch. For 2500 letters the batches are 1000, 1000 and 500.
    for (uint64_t done = 0; done < count;) {
        DbSavepoint savepoint(db, "SaveLettersToFolder");
        for (uint64_t i = 0; i < kBatch && done < count; ++i, ++done) {
            // The bands share out the letters: 45% inbox, 30% outbox, 2% drafts, 5% trash, 3%
            // audit and the remaining 15% over the user folders. With 1,000,000 letters the inbox
            // gets about 450,000 and each of the 20 user folders about 7,500, so the reports see a
            // large folder and a small one.
            const unsigned roll = rng() % 100;
            uint32_t folder;
            int32_t type;
            if (roll < 45) {
                folder = folders.inbox;
                // Type 1 is one of the two types the unread condition in FolderOpening selects, so
                // about one inbox letter in ten passes that filter.
                type = (rng() % 10 == 0) ? 1 : 0;
            } else if (roll < 75) {
                folder = folders.outbox;
                type = 2;
            } else if (roll < 77) {
                folder = folders.drafts;
                type = 3;
            } else if (roll < 82) {
                folder = folders.trash;
                type = 0;
            } else if (roll < 85) {
                folder = folders.audit;
                // Gives types 5, 6 and 7. Type 6 counts as unread, and type 7 is treated as
                // outgoing below.
                type = 5 + static_cast<int32_t>(rng() % 3);
            } else {
                folder = folders.user[rng() % folders.user.size()];
                type = static_cast<int32_t>(rng() % 3);
            }
            // Direction follows the type and not the folder: a type 2 letter in a user folder or a
            // type 7 letter in the audit folder also gets the own node as its sender and up to
            // five receivers.
            const bool outgoing = type == 2 || type == 3 || type == 7;
            const uint32_t sender = outgoing ? self : contacts[rng() % contacts.size()];
            // Letters are 30 s apart with up to 599 s of scatter, so the order by creation date
            // differs from the order of insertion. Letter 0 with a scatter of 500 is dated 470 s
            // after letter 1 with a scatter of 0, and sorting by date cannot simply follow the
            // ids.
            const int64_t created = start + static_cast<int64_t>(done) * 30 + static_cast<int64_t>(rng() % 600);
            std::string subject = fmt::format("{} {}", Pick(rng, kDocKinds), Pick(rng, kTopics));
            // A quarter of the subjects get a month, a quarter a number, and half stay as they
            // are. Plain subjects therefore repeat often, which gives the sort by subject many
            // equal keys.
            switch (rng() % 4) {
                case 0: subject += fmt::format(" за {}", Pick(rng, kMonths)); break;
                case 1: subject += fmt::format(" № {}", rng() % 5000); break;
                default: break;
            }
            std::string body;
            const int sentences = 3 + static_cast<int>(rng() % 6);
            for (int s = 0; s < sentences; ++s) {
                if (!body.empty()) body += ' ';
                body += Pick(rng, kSentences);
            }
            // A rare word for the selective search.
            if (rng() % 20000 == 0) body += " Требуется замена турбины на котельной.";
            body += fmt::format("\n\nС уважением, {}", Pick(rng, kSurnames));
            // Type 3 letters have no registration number, so the order by that field also meets
            // empty values. The others get their running number, starting at 1.
            const std::string reg = type == 3 ? std::string() : std::to_string(done + 1);

            // The id is needed at once, since the envelopes, attachments and search row below all
            // carry it. Zero means the insert failed, and the run stops because a store with
            // missing letters would give figures for the wrong size.
            const uint32_t id = db.CreateLetter(reg, created, folder, sender, type, subject, body, 0, {});
            if (id == 0) {
                std::fprintf(stderr, "insert failed at %llu\n", static_cast<unsigned long long>(done));
                std::exit(2);
            }
            // Receivers: the own node for incoming letters, 1..5 nodes for outgoing ones.
            std::vector<cv::db::DbEnvelopeRow> envelopes;
            const int receivers = outgoing ? 1 + static_cast<int>(rng() % 5) : 1 + static_cast<int>(rng() % 2);
            for (int r = 0; r < receivers; ++r) {
                // Index 0 is the own node, so drawing from 1 upwards keeps it out of the other
                // receivers. It appears just as the first receiver of an incoming letter. The same
                // contact may be drawn twice for one letter.
                const uint32_t receiver = (!outgoing && r == 0) ? self : contacts[1 + rng() % (contacts.size() - 1)];
                const bool sent = type != 3;
                const int64_t sentAt = created + 5 + static_cast<int64_t>(rng() % 60);
                // The values are matched to the row's fields by position, so a change of their
                // order in DbEnvelopeRow has to be followed here. For a type 3 letter the text is
                // empty and the state and time are 0, as nothing has been sent yet.
                envelopes.push_back({0, sent ? fmt::format("env{}_{}", id, r) : std::string(), sent ? 1 : 0,
                                     r == 0 ? 0 : 1, sent ? sentAt : 0, sender, receiver, id});
                // About two in three sent envelopes get an answer: sender and receiver change
                // places, and the time is 60 to 3659 s after the sending. This leaves letters both
                // with and without such a row, which the orders by date have to cope with.
                if (sent && rng() % 3 != 0) {
                    envelopes.push_back({0, fmt::format("rcp{}_{}", id, r), 2, r == 0 ? 0 : 1,
                                         sentAt + 60 + static_cast<int64_t>(rng() % 3600), receiver, sender, id});
                }
            }
            db.CreateEnvelopes(envelopes);
            // One letter in five gets one to three attachments, so the attachments filter selects
            // about 20% of a folder.
            if (rng() % 5 == 0) {
                std::vector<cv::db::DbAttachmentRow> attachments;
                const int n = 1 + static_cast<int>(rng() % 3);
                for (int a = 0; a < n; ++a) {
                    cv::db::DbAttachmentRow row;
                    row.name =
                        fmt::format("{}_{}.{}", Pick(rng, kAttachmentNames), rng() % 1000, Pick(rng, kExtensions));
                    row.date = created;
                    row.size = 1000 + rng() % 5000000;
                    row.letter_id = id;
                    attachments.push_back(row);
                }
                db.CreateAttachments(attachments);
            }
            // The row once its receivers and attachments are in, as a save writes it.
            db.WriteLetterSearch(id, true, true, true);
        }
        // One commit for up to 1000 letters spreads its cost over the batch. The price of a commit
        // for each letter is measured apart, in SingleCommits.
        savepoint.Commit();
    }
    // The span also holds the drawing and formatting of the texts, so the rate is somewhat below
    // what the inserts alone would reach.
    const double seconds = Ms(Clock::now() - begin) / 1000.0;
    return static_cast<double>(count) / seconds;
}

// Builds a new filter on each call, so a caller may change its own, as FolderOpening and
// SearchReport do with filterBy, without touching another. filterBy is left at its default here.
std::shared_ptr<cv::LettersFilter> Filter(uint32_t folder, uint32_t orderBy, bool ascending, bool cache,
                                          const std::string& phrase = "")
{
    auto filter = std::make_shared<cv::LettersFilter>();
    filter->folderId = folder;
    // The casts take their type from the filter's own fields, so the loops can run over plain
    // numbers. The codes used are 0 and the single bits 1 to 32; the direction is 0 for ascending
    // and 1 for descending.
    filter->orderBy = static_cast<decltype(filter->orderBy)>(orderBy);
    filter->order = static_cast<decltype(filter->order)>(ascending ? 0 : 1);
    filter->cache = cache;
    filter->searchPhrase = phrase;
    return filter;
}

// These labels become part of the figure names in FolderOpening, so changing one renames its
// figures and breaks comparison with earlier results.
const char* OrderName(uint32_t orderBy)
{
    switch (orderBy) {
        case 0: return "creation date";
        case 1: return "sending date";
        case 2: return "receiving date";
        case 4: return "reg number";
        case 8: return "subject";
        case 16: return "sender";
        case 32: return "receiver";
        default: return "?";
    }
}

// Prints listing and phrase search times for one filled store and hands the worst values to
// Figure. An `insertRate` of 0 means the store was reused, and the insert lines are then left out.
void Report(Db& db, uint64_t size, double insertRate, int repeat)
{
    fmt::print("\n=== {} letters ===\n", size);
    if (insertRate > 0) fmt::print("insert: {:.0f} letters/s\n", insertRate);
    const std::string prefix = fmt::format("db {} letters ", size);
    if (insertRate > 0) Figure(prefix + "insert", insertRate, "letters/s");
    fmt::print("rss after fill: {} MiB (peak {} MiB)\n", CurrentRssKb() / 1024, MaxRssKb() / 1024);

    struct FolderCase {
        const char* name;
        uint32_t id;
    };
    // The id of the first folder MakeFolders creates.
    const uint32_t userFolder = 6;
    for (const FolderCase& folder : {FolderCase{"inbox", 1}, FolderCase{"user folder", userFolder}}) {
        // The plain uncached count is used later to tell whether a page is complete.
        const uint32_t total = db.GetLettersCount(Filter(folder.id, 0, false, false));
        fmt::print("\nfolder {} ({} letters), best of {} [ms]\n", folder.name, total, repeat);
        fmt::print("{:<16} {:>4} | {:>9} {:>9} | {:>11} {:>10} {:>10}\n", "order", "dir", "count", "page 30",
                   "cache build", "cache page", "page 1000");
        double worstDirect = 0, worstBuild = 0, worstCachedPage = 0;
        for (uint32_t orderBy : {0u, 1u, 2u, 4u, 8u, 16u, 32u}) {
            for (bool ascending : {false, true}) {
                // The two filters ask for the same list and differ in the cache flag alone, so the
                // difference in time is that of the cache.
                auto direct = Filter(folder.id, orderBy, ascending, false);
                auto cached = Filter(folder.id, orderBy, ascending, true);
                size_t rows = 0;
                const double count = Time(repeat, [&] { db.GetLettersCount(direct); });
                // The number of rows is kept for the check in the printed line: a page must hold
                // 30 letters, or the whole folder if it has fewer. A folder of 12 must give 12,
                // otherwise the line is marked as short.
                const double page = Time(repeat, [&] { rows = db.GetLetters(direct, cv::LettersPack{0, 30}).size(); });
                // Runs once, since a second count would find the cache in place and time a lookup
                // instead. The reset is inside the timed part. This step has to come before the
                // two cached pages, which read what it built.
                const double build = Time(1, [&] {
                    cv::db::DbSearch::ResetCache(db);
                    db.GetLettersCount(cached);
                });
                const double cachedPage = Time(repeat, [&] { db.GetLetters(cached, cv::LettersPack{0, 30}); });
                const double deepPage = Time(repeat, [&] { db.GetLetters(cached, cv::LettersPack{1000, 30}); });
                fmt::print("{:<16} {:>4} | {:>9.2f} {:>9.2f} | {:>11.2f} {:>10.2f} {:>10.2f}{}\n", OrderName(orderBy),
                           ascending ? "asc" : "desc", count, page, build, cachedPage, deepPage,
                           rows == std::min<size_t>(30, total) ? "" : "  (short page!)");
                // Count and page are added because showing a list takes both.
                worstDirect = std::max(worstDirect, count + page);
                worstBuild = std::max(worstBuild, build);
                worstCachedPage = std::max(worstCachedPage, std::max(cachedPage, deepPage));
            }
        }
        fmt::print("rss: {} MiB (peak {} MiB)\n", CurrentRssKb() / 1024, MaxRssKb() / 1024);
        // The table shows all the orders, but the figures keep the slowest one, so their number
        // stays small and a single slow order is still noticed.
        Figure(prefix + folder.name + " count+page 30 (worst order)", worstDirect, "ms");
        Figure(prefix + folder.name + " cache build (worst order)", worstBuild, "ms");
        Figure(prefix + folder.name + " cached page (worst order)", worstCachedPage, "ms");
    }

    // On the write connection, which keeps no hit sets across writes; the service runs phrase
    // searches on a read-only connection (see SearchReport).
    fmt::print("\nphrase search in inbox on the write connection, newest first [ms]\n");
    fmt::print("{:<10} {:<24} | {:>8} | {:>9} {:>9} {:>9} | {:>11} {:>10}\n", "kind", "phrase", "hits", "count",
               "page 30", "sum", "cache build", "cache page");
    struct SearchCase {
        const char* kind;
        const char* phrase;
    };
    // The selective phrases come from a sentence put in about one letter in 20,000, so a store of
    // 100,000 holds around five of them over all its folders. In "замена котельной" the two words
    // stand apart in that sentence. The broad phrases are drawn from the word lists and hit a
    // large share of the letters.
    for (const SearchCase& c : {SearchCase{"selective", "турбины"}, SearchCase{"selective", "замена котельной"},
                                SearchCase{"broad", "отчёт"}, SearchCase{"broad", "поставке оборудования"}}) {
        auto direct = Filter(1, 0, false, false, c.phrase);
        auto cached = Filter(1, 0, false, true, c.phrase);
        uint32_t hits = 0;
        const double count = Time(repeat, [&] { hits = db.GetLettersCount(direct); });
        const double page = Time(repeat, [&] { db.GetLetters(direct, cv::LettersPack{0, 30}); });
        // Reset and counted once, for the same reason as the cache build above: the second count
        // would no longer build anything.
        const double build = Time(1, [&] {
            cv::db::DbSearch::ResetCache(db);
            db.GetLettersCount(cached);
        });
        const double cachedPage = Time(repeat, [&] { db.GetLetters(cached, cv::LettersPack{0, 30}); });
        fmt::print("{:<10} {:<24} | {:>8} | {:>9.2f} {:>9.2f} {:>9.2f} | {:>11.2f} {:>10.2f}\n", c.kind,
                   fmt::format("'{}'", c.phrase), hits, count, page, count + page, build, cachedPage);
        Figure(prefix + "search on the write connection " + c.kind + " '" + c.phrase + "' count+page 30", count + page,
               "ms");
    }
    // The cached list and its temporary table are dropped before the memory is read, so the
    // current value is not that of the last search's list. The peak is not affected by this.
    cv::db::DbSearch::ResetCache(db);
    db.Exec("DROP TABLE IF EXISTS temp.letters_cache;");
    fmt::print("rss after queries: {} MiB (peak {} MiB)\n", CurrentRssKb() / 1024, MaxRssKb() / 1024);
    Figure(prefix + "peak RSS", static_cast<double>(MaxRssKb()) / 1024.0, "MiB");
}

// Opening a folder as the list does: the count and the first page of 30 with
// the cache asked for, in every order, direction and filter. Each is set
// against the same statements run directly on the connection (the direct
// SQL), and the count against the folder walk the count used to be.
void FolderOpening(Db& db, uint64_t size, int repeat)
{
    SQLite::Database& raw = db.GetDatabase();
    // Runs a statement to its end and reads every cell, so the time covers fetching the values and
    // not just stepping over rows. The statement is prepared inside, so each timed run pays for
    // that too. The returned number of cells is not used by the callers.
    const auto direct = [&raw](const std::string& sql) {
        SQLite::Statement stmt(raw, sql);
        size_t cells = 0;
        while (stmt.executeStep()) {
            for (int i = 0; i < stmt.getColumnCount(); ++i) {
                cells += stmt.getColumn(i).getBytes() >= 0 ? 1 : 0;
            }
        }
        return cells;
    };
    struct FilterCase {
        const char* name;
        uint32_t bits;
    };
    // The filter is a set of bits, so the last case joins the two conditions with OR of the bits,
    // and a letter has to meet both.
    const FilterCase filters[] = {{"none", 0},
                                  {"unread", cv::db::kFilterByUnread},
                                  {"attachments", cv::db::kFilterByWithAttachments},
                                  {"both", cv::db::kFilterByUnread | cv::db::kFilterByWithAttachments}};
    const std::string prefix = fmt::format("db {} letters ", size);
    struct FolderCase {
        const char* name;
        uint32_t id;
    };
    for (const FolderCase& folder : {FolderCase{"inbox", 1}, FolderCase{"outbox", 2}, FolderCase{"user folder", 6}}) {
        fmt::print("\nfolder opening: {}, count + page 30 with the cache asked for, best of {} [ms]\n", folder.name,
                   repeat);
        fmt::print("{:<12} {:<15} {:>4} | {:>8} {:>8} {:>8} | {:>8} {:>8} {:>8} {:>6} | {:>9} {:>7}\n", "filter",
                   "order", "dir", "count", "page", "sum", "sql cnt", "sql page", "sql sum", "ratio", "old count",
                   "letters");
        double worstSum = 0, worstRatio = 0, worstCount = 0, worstPage = 0;
        for (const FilterCase& f : filters) {
            for (uint32_t orderBy : {0u, 1u, 2u, 4u, 8u, 16u, 32u}) {
                double orderSum = 0, orderDirect = 0;
                for (bool ascending : {false, true}) {
                    // One filter object serves the count and the page, as a list asks for them one
                    // after the other. Nothing is reset between the repeats, unlike in
                    // SearchReport, so the best run may profit from what an earlier one left
                    // behind.
                    auto filter = Filter(folder.id, orderBy, ascending, true);
                    filter->filterBy = f.bits;
                    uint32_t letters = 0;
                    size_t rows = 0;
                    const double count = Time(repeat, [&] { letters = db.GetLettersCount(filter); });
                    const double page = Time(repeat, [&] {
                        rows = db.GetLetters(filter, cv::LettersPack{0, 30}).size();
                    });
                    // The SQL text is taken from the statements DbSearch builds for this very
                    // filter, so the comparison follows any change made there. What the ratio then
                    // shows is the cost that GetLettersCount and GetLetters add around the SQL.
                    cv::db::DbSearch search;
                    const std::string countSql = search.getCountStmt(db, filter)->getQuery();
                    const std::string pageSql = search.getLettersStmt(db, filter, cv::LettersPack{0, 30})->getQuery();
                    const double sqlCount = Time(repeat, [&] { direct(countSql); });
                    const double sqlPage = Time(repeat, [&] { direct(pageSql); });
                    // What the count cost before: the folder walked.
                    const std::string walkSql = fmt::format(
                        "SELECT COUNT(*) FROM letters{} WHERE letters.folder_id = {}{}{}",
                        orderBy == 16   ? " INNER JOIN contacts ON letters.sender_id = contacts.id"
                        : orderBy == 32 ? " INNER JOIN letters_search ON letters.id = letters_search.rowid"
                                        : "",
                        folder.id,
                        (f.bits & cv::db::kFilterByWithAttachments) != 0
                            ? " AND letters.id IN ( SELECT attachments.letter_id FROM attachments )"
                            : "",
                        (f.bits & cv::db::kFilterByUnread) != 0 ? " AND (letters.type = 1 OR letters.type = 6)" : "");
                    // Timed a single time, as it is there for comparison and can be slow on a
                    // large folder. Its result is not checked against `letters`.
                    const double oldCount = Time(1, [&] { direct(walkSql); });
                    const double sum = count + page;
                    const double sqlSum = sqlCount + sqlPage;
                    fmt::print(
                        "{:<12} {:<15} {:>4} | {:>8.3f} {:>8.3f} {:>8.3f} | {:>8.3f} {:>8.3f} {:>8.3f} {:>6.2f} | "
                        "{:>9.2f} {:>7}{}\n",
                        f.name, OrderName(orderBy), ascending ? "asc" : "desc", count, page, sum, sqlCount, sqlPage,
                        sqlSum, sum / sqlSum, oldCount, letters,
                        rows == std::min<size_t>(30, letters) ? "" : "  (short page!)");
                    worstCount = std::max(worstCount, count);
                    worstPage = std::max(worstPage, page);
                    worstRatio = std::max(worstRatio, sum / sqlSum);
                    // The SQL time is taken from the same direction as the slowest sum, so the two
                    // belong together. With 2 ms against 1 ms descending and 3 ms against 4 ms
                    // ascending, 3 and 4 are kept and the ratio is 0.75; the higher ratio of 2
                    // still reaches worstRatio.
                    if (sum > orderSum) {
                        orderSum = sum;
                        orderDirect = sqlSum;
                    }
                    worstSum = std::max(worstSum, sum);
                }
                // The detailed figures are kept for the inbox alone: 4 filters by 7 orders with 3
                // figures each are already 84 names. The other folders are covered by the worst
                // values below.
                if (folder.id == 1) {
                    const std::string name = fmt::format("{}inbox open {} filter {} order count+page 30", prefix,
                                                         f.name, OrderName(orderBy));
                    Figure(name, orderSum, "ms");
                    Figure(name + " direct SQL", orderDirect, "ms");
                    Figure(name + " ratio to SQL", orderSum / orderDirect, "x");
                }
            }
        }
        // The maxima are taken separately, so the worst sum can be less than the worst count plus
        // the worst page when these come from different orders or filters.
        const std::string name = prefix + folder.name + " open";
        Figure(name + " count (worst)", worstCount, "ms");
        Figure(name + " page 30 (worst)", worstPage, "ms");
        Figure(name + " count+page 30 (worst)", worstSum, "ms");
        Figure(name + " ratio to SQL (worst)", worstRatio, "x");
    }
    cv::db::DbSearch::ResetCache(db);
    fmt::print("rss after folder opening: {} MiB (peak {} MiB)\n", CurrentRssKb() / 1024, MaxRssKb() / 1024);
}

// The statements a phrase search ran before it walked folders in list order: every hit
// read and sorted. The reference its figures are compared with, and the answer they must give.
struct SqlAnswer {
    // The ids are held in list order, so comparing two pages checks the sorting as well as the
    // choice of letters.
    uint32_t count = 0;
    std::vector<uint32_t> page;
};

// Gives the count and the first 30 ids for a phrase by plain SQL, with the two times returned
// through the reference parameters. SearchReport calls it once per table row, so these times come
// from a single run and not from the best of several.
SqlAnswer ReadAndSortAllHits(Db& db, const std::shared_ptr<cv::LettersFilter>& filter, double& countMs, double& pageMs)
{
    using namespace cv::db::internal;
    // The join and where parts are shared by both statements, so the count and the page are
    // certain to cover the same set of letters.
    const auto join = std::make_shared<JoinForOrderModule>(filter);
    const auto where = std::make_shared<WhereModule>(filter, std::make_shared<FilterModule>(filter),
                                                     std::make_shared<SearchModule>(filter));
    SqlAnswer answer;
    auto start = Clock::now();
    // The first argument of SelectModule chooses between counting and reading rows. Building the
    // statement lies within the timed span, here and for the page.
    auto count = GetStmt(db, "{};", {std::make_shared<SelectModule>(true, join, filter), where});
    if (count->executeStep()) answer.count = static_cast<uint32_t>(count->getColumn(0).getInt64());
    countMs = Ms(Clock::now() - start);
    start = Clock::now();
    // The order part has to stand before the limit: the 30 rows are cut from the sorted hits.
    // Without the order any 30 hits could come back, and the comparison with the other pages would
    // mean nothing.
    auto page = GetStmt(db, "{};",
                        {std::make_shared<SelectModule>(false, join, filter), where,
                         std::make_shared<OrderModule>(filter), std::make_shared<LimitModule>(cv::LettersPack{0, 30})});
    while (page->executeStep()) answer.page.push_back(static_cast<uint32_t>(page->getColumn("id").getInt64()));
    pageMs = Ms(Clock::now() - start);
    return answer;
}

// The full-text engine's own count of the phrase's rows in every folder, best of `repeat`: the
// floor under any count of its hits.
double EngineMatch(Db& db, const std::string& phrase, int repeat)
{
    // The statement is prepared and bound once, outside the timing, so that the matching alone is
    // measured. The reset after each step lets the next run start over, and the bound phrase
    // survives it.
    SQLite::Statement stmt(db.GetDatabase(), "SELECT COUNT(*) FROM letters_search WHERE letters_search MATCH ?;");
    stmt.bind(1, cv::db::PrepareFtsPhrase(phrase));
    return Time(repeat, [&] {
        stmt.executeStep();
        stmt.reset();
    });
}

// Keeps the order of the rows, since the result is compared element by element with
// SqlAnswer::page.
std::vector<uint32_t> PageIds(const std::vector<cv::db::DbLetterRow>& rows)
{
    std::vector<uint32_t> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    return ids;
}

// Phrase searches in every order and filter of the list, as the list asks them (count, then
// the first page, through the cache) and uncached, against the statements that read and
// sort every hit.
// `db` searches; `writer`, another connection, commits a change before each search of the
// "after a write" figures, so that nothing the searching connection kept is reused.
bool SearchReport(Db& db, Db& writer, uint64_t size, int repeat)
{
    const std::string prefix = fmt::format("db {} letters ", size);
    // Once one answer differs this stays false to the end, but the measuring goes on, and main
    // turns it into exit code 3.
    bool same = true;
    struct SearchCase {
        const char* kind;
        const char* phrase;
        uint32_t folder;
    };
    for (const SearchCase& c :
         {SearchCase{"selective", "турбины", 1}, SearchCase{"common", "отчёт", 1}, SearchCase{"common", "отчёт", 6},
          SearchCase{"two words", "поставке оборудования", 1}}) {
        fmt::print("\nsearch '{}' in folder {}, best of {} [ms]\n", c.phrase, c.folder, repeat);
        fmt::print("{:<16} {:>4} {:>6} | {:>7} | {:>8} {:>8} {:>8} | {:>8} {:>8} | {:>8} {:>8} {:>8} | {:>8}\n",
                   "order", "dir", "filter", "hits", "count", "page 30", "sum", "list sum", "uncached", "sql count",
                   "sql page", "sql sum", "fts match");
        double worstList = 0, worstListSql = 0, worstDirect = 0, worstDirectSql = 0;
        double newestCount = 0, newestPage = 0, newestSql = 0;
        // The count against the engine's own match, taken next to it: the machine's speed
        // drifts by up to twice between cells, not within one.
        double newestMatch = 0, worstOverMatch = 0;
        // The numbers are the filter bits: 0 is none, 3 is both. With 7 orders and 2 directions
        // this makes 56 rows for each phrase.
        for (uint32_t filterBy : {0u, 1u, 2u, 3u}) {
            for (uint32_t orderBy : {0u, 1u, 2u, 4u, 8u, 16u, 32u}) {
                for (bool ascending : {false, true}) {
                    auto direct = Filter(c.folder, orderBy, ascending, false, c.phrase);
                    auto cached = Filter(c.folder, orderBy, ascending, true, c.phrase);
                    direct->filterBy = filterBy;
                    cached->filterBy = filterBy;
                    double sqlCount = 0, sqlPage = 0;
                    // Uses the uncached filter, and its answer is what the cached and the uncached
                    // search are both checked against below.
                    const SqlAnswer sql = ReadAndSortAllHits(db, direct, sqlCount, sqlPage);
                    uint32_t hits = 0;
                    std::vector<uint32_t> page;
                    const double match = EngineMatch(db, c.phrase, repeat);
                    // As the list asks: a new filter's count builds the cache, the first page reads it.
                    double count = 1e300, firstPage = 1e300, listSum = 1e300;
                    // The reset before each run makes every count a first one that has to build
                    // the cache, and it stands before t0 so that it is not timed. The page must
                    // follow the count, because it reads what the count has just built.
                    for (int i = 0; i < repeat; ++i) {
                        cv::db::DbSearch::ResetCache(db);
                        const auto t0 = Clock::now();
                        hits = db.GetLettersCount(cached);
                        const auto t1 = Clock::now();
                        page = PageIds(db.GetLetters(cached, cv::LettersPack{0, 30}));
                        const auto t2 = Clock::now();
                        // Each minimum is taken alone, so count plus page can be less than the
                        // list sum. Runs of 5 + 1 and 4 + 3 ms give a count of 4 and a page of 1,
                        // thus 5, while the best whole run took 6.
                        count = std::min(count, Ms(t1 - t0));
                        firstPage = std::min(firstPage, Ms(t2 - t1));
                        listSum = std::min(listSum, Ms(t2 - t0));
                    }
                    uint32_t directHits = 0;
                    std::vector<uint32_t> directPage;
                    const double uncached = Time(repeat, [&] {
                        // A new search: the hits of the last one are not reused.
                        cv::db::DbSearch::ResetCache(db);
                        directHits = db.GetLettersCount(direct);
                        directPage = PageIds(db.GetLetters(direct, cv::LettersPack{0, 30}));
                    });
                    // The pages must agree in their ids and in the order of them. Letters with
                    // equal sort keys therefore have to be placed the same way by the cached, the
                    // uncached and the plain SQL search.
                    const bool agrees =
                        hits == sql.count && directHits == sql.count && page == sql.page && directPage == sql.page;
                    same = same && agrees;
                    fmt::print("{:<16} {:>4} {:>6} | {:>7} | {:>8.2f} {:>8.2f} {:>8.2f} | {:>8.2f} {:>8.2f} | {:>8.2f} "
                               "{:>8.2f} {:>8.2f} | {:>8.2f}{}\n",
                               OrderName(orderBy), ascending ? "asc" : "desc", filterBy, hits, count, firstPage,
                               count + firstPage, listSum, uncached, sqlCount, sqlPage, sqlCount + sqlPage, match,
                               agrees ? "" : "  (differs from the sql!)");
                    worstOverMatch = std::max(worstOverMatch, count / match);
                    // The SQL time is remembered from the row that was slowest for the list, not
                    // the slowest SQL of all, so the ratio reported later compares one and the
                    // same query.
                    if (listSum > worstList) {
                        worstList = listSum;
                        worstListSql = sqlCount + sqlPage;
                    }
                    if (uncached > worstDirect) {
                        worstDirect = uncached;
                        worstDirectSql = sqlCount + sqlPage;
                    }
                    // Newest first without a filter is met once per phrase. Its times are set
                    // aside for the figures that follow.
                    if (filterBy == 0 && orderBy == 0 && !ascending) {
                        newestCount = count;
                        newestPage = firstPage;
                        newestSql = sqlCount + sqlPage;
                        newestMatch = match;
                    }
                }
            }
        }
        // Newest first again, each search after a commit of another connection.
        double afterWrite = 1e300;
        for (int i = 0; i < repeat; ++i) {
            // The same key is replaced on each run, so the table does not grow. The letters are
            // untouched, and the answers stay as they were, but the database has been changed by
            // another connection.
            writer.Exec(fmt::format("INSERT OR REPLACE INTO params( key, value ) VALUES( 'bench.touch', {} );", i));
            cv::db::DbSearch::ResetCache(db);
            auto cached = Filter(c.folder, 0, false, true, c.phrase);
            // Timed once per commit, since a second search straight after it could already use
            // what the first one built. The best is taken over the commits instead.
            afterWrite = std::min(afterWrite, Time(1, [&] {
                                      db.GetLettersCount(cached);
                                      db.GetLetters(cached, cv::LettersPack{0, 30});
                                  }));
        }
        // And after a new letter with the phrase has come into the folder.
        double afterLetter = 1e300;
        // Any contact that exists will do as the sender; the smallest id is simply easy to find.
        const uint32_t sender =
            static_cast<uint32_t>(writer.GetDatabase().execAndGet("SELECT MIN(id) FROM contacts").getInt64());
        for (int i = 0; i < repeat; ++i) {
            {
                // The letter and its search row are committed together, so the reading connection
                // sees both or neither. The block ends before the search, and the savepoint is
                // gone by then.
                DbSavepoint savepoint(writer, "NewLetter");
                // The date lies after those FillStore gives to a million letters, which end near
                // 1,530,000,000, so the new letter comes at the top of the newest first list. The
                // letters stay in the store: every run adds `repeat` of them for each search case.
                const uint32_t id = writer.CreateLetter("", 1800000000 + i, c.folder, sender, 1, "Новое письмо",
                                                        fmt::format("{} {}", c.phrase, i), 0, {});
                if (id == 0 || !writer.AddLetterToSearch(id) || !savepoint.Commit()) {
                    std::fprintf(stderr, "new letter failed\n");
                    std::exit(2);
                }
            }
            cv::db::DbSearch::ResetCache(db);
            auto cached = Filter(c.folder, 0, false, true, c.phrase);
            afterLetter = std::min(afterLetter, Time(1, [&] {
                                       db.GetLettersCount(cached);
                                       db.GetLetters(cached, cv::LettersPack{0, 30});
                                   }));
        }
        fmt::print("newest first, count + page 30 after a write: {:.2f} ms, after a new letter: {:.2f} ms\n",
                   afterWrite, afterLetter);
        // One phrase is searched in two folders, so the second needs a suffix. Without it two
        // different results would be reported under the same name.
        const std::string name =
            fmt::format("{}search {} '{}'{} ", prefix, c.kind, c.phrase, c.folder == 1 ? "" : " user folder");
        Figure(name + "newest first count+page after a write", afterWrite, "ms");
        // The SQL time was taken before these writes, on the same phrase and folder, and not
        // measured again after them.
        Figure(name + "newest first after a write ratio to sql", afterWrite / newestSql, "x");
        Figure(name + "newest first count+page after a new letter", afterLetter, "ms");
        Figure(name + "newest first count", newestCount, "ms");
        Figure(name + "newest first page 30", newestPage, "ms");
        Figure(name + "newest first count+page", newestCount + newestPage, "ms");
        Figure(name + "newest first sql (all hits sorted)", newestSql, "ms");
        // Uses the best count and the best page, which may come from different runs, and not the
        // best whole run.
        Figure(name + "newest first ratio to sql", (newestCount + newestPage) / newestSql, "x");
        Figure(name + "newest first full-text match alone", newestMatch, "ms");
        Figure(name + "newest first count / full-text match", newestCount / newestMatch, "x");
        Figure(name + "count / full-text match (worst order/filter)", worstOverMatch, "x");
        Figure(name + "count+page worst order/filter", worstList, "ms");
        Figure(name + "count+page worst order/filter sql", worstListSql, "ms");
        Figure(name + "count+page worst order/filter ratio to sql", worstList / worstListSql, "x");
        Figure(name + "uncached count+page worst order/filter", worstDirect, "ms");
        Figure(name + "uncached count+page worst order/filter ratio to sql", worstDirect / worstDirectSql, "x");
    }
    cv::db::DbSearch::ResetCache(db);
    fmt::print("rss after searches: {} MiB (peak {} MiB)\n", CurrentRssKb() / 1024, MaxRssKb() / 1024);
    if (!same) fmt::print("SEARCH ANSWERS DIFFER FROM THE SQL\n");
    return same;
}

// Letters committed one at a time, as the service saves them: what a commit's sync costs.
void SingleCommits(Db& db, uint64_t size, int count)
{
    const uint32_t sender =
        static_cast<uint32_t>(db.GetDatabase().execAndGet("SELECT MIN(id) FROM contacts").getInt64());
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        // The clock starts before the savepoint is opened and is read after Commit, so a sample
        // covers the whole save. What the savepoint's destructor does at the end of the loop body
        // is outside it.
        const auto t0 = Clock::now();
        DbSavepoint savepoint(db, "SaveLetter");
        const uint32_t id = db.CreateLetter("", 1700000000 + i, 1, sender, 0, fmt::format("Одиночное письмо {}", i),
                                            kSentences[i % std::size(kSentences)], 0, {});
        // The conditions stop at the first failure, so Commit is reached only when both the letter
        // and its search row were written. The commit is part of the condition and so part of the
        // sample.
        if (id == 0 || !db.AddLetterToSearch(id) || !savepoint.Commit()) {
            std::fprintf(stderr, "single commit failed at %d\n", i);
            std::exit(2);
        }
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(samples.begin(), samples.end());
    // Needs at least one sample. For 300 sorted samples the median is the one at index 150, and
    // p99 the one at index 297, with two slower ones above it.
    const double median = samples[samples.size() / 2];
    const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    fmt::print("\nsingle-letter commits: {} letters, median {:.3f} ms, p99 {:.3f} ms\n", count, median, p99);
    const std::string prefix = fmt::format("db {} letters ", size);
    Figure(prefix + "single commit median", median, "ms");
    Figure(prefix + "single commit p99", p99, "ms");
}

// One letter of the store insert: what a save gets and what the direct inserts write.
struct NewLetter {
    int32_t type;
    uint32_t folder;
    uint32_t sender;
    int64_t created;
    std::string reg;
    std::string subject;
    std::string body;
    std::vector<std::pair<uint32_t, int32_t>> receivers; // contact, receipt type
    std::vector<std::string> attachments;
};

// Prepares the letters in memory before anything is timed, so both halves of StoreInsert write the
// same data and neither pays for drawing it. `contacts` must hold at least two ids: the first is
// the own node and the others are drawn by a division by size() - 1.
std::vector<NewLetter> MakeNewLetters(size_t count, const std::vector<uint32_t>& contacts)
{
    std::mt19937_64 rng(99);
    std::vector<NewLetter> letters;
    for (size_t i = 0; i < count; ++i) {
        NewLetter l;
        const bool outgoing = rng() % 2 == 0;
        l.type = outgoing ? 2 : 0;
        l.folder = outgoing ? 2 : 1;
        l.sender = outgoing ? contacts.front() : contacts[1 + rng() % (contacts.size() - 1)];
        l.created = 1700000000 + static_cast<int64_t>(i) * 30;
        l.reg = std::to_string(i + 1);
        l.subject = fmt::format("{} {}", Pick(rng, kDocKinds), Pick(rng, kTopics));
        const int sentences = 3 + static_cast<int>(rng() % 6);
        for (int s = 0; s < sentences; ++s) {
            if (!l.body.empty()) l.body += ' ';
            l.body += Pick(rng, kSentences);
        }
        const int receivers = outgoing ? 1 + static_cast<int>(rng() % 5) : 1;
        for (int r = 0; r < receivers; ++r) {
            // An outgoing letter goes to one to five other nodes with receipt type 1, an incoming
            // one to the own node with type 2.
            l.receivers.emplace_back(outgoing ? contacts[1 + rng() % (contacts.size() - 1)] : contacts.front(),
                                     outgoing ? 1 : 2);
        }
        if (rng() % 5 == 0) {
            for (int a = 0, n = 1 + static_cast<int>(rng() % 3); a < n; ++a) {
                l.attachments.push_back(
                    fmt::format("{}_{}.{}", Pick(rng, kAttachmentNames), rng() % 1000, Pick(rng, kExtensions)));
            }
        }
        letters.push_back(std::move(l));
    }
    return letters;
}

// New letters saved through the store (DbStorage::SaveLetter: row, receipts, attachment links,
// search row) in the bulk groups of 1000 its bulk caller uses, against the same rows written
// directly with the store's statements in transactions of 1000 (the group's search rows in one
// statement); letters per second of each.
void StoreInsert(const std::string& dir, size_t count)
{
    // Lets --store-letters 0 skip the whole comparison, and keeps a count of zero out of the ratio
    // at the end, where both rates would be 0.
    if (count == 0) return;
    constexpr size_t kGroup = 1000;
    const std::string storeDir = dir + "/store_insert";
    const std::string directPath = dir + "/direct_insert.db";
    // Files left by a stopped run have to go first, otherwise the new letters would be added to
    // the old ones. SQLite keeps the -wal and -shm files beside the database, so they are removed
    // with it; a missing file is not an error.
    std::filesystem::remove_all(storeDir);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(directPath + suffix);

    std::vector<uint32_t> contacts;
    for (uint32_t i = 0; i < 400; ++i) contacts.push_back(0x0A000000u + i * 37);
    const auto letters = MakeNewLetters(count, contacts);

    double storeRate = 0;
    {
        auto storage = cv::CreateDbStorage(storeDir, nullptr);
        // The bulk calls are made on DbStorage, so the created storage has to be of that type. A
        // cast to a reference throws if it is not, instead of giving a null pointer.
        auto& store = dynamic_cast<cv::DbStorage&>(*storage);
        cv::ContactList list;
        for (uint32_t id : contacts) list.push_back(std::make_shared<cv::Contact>(id, fmt::format("Узел {:08X}", id)));
        // The contacts are written before the clock starts, as in the direct half, because the
        // letters name them as senders and receivers.
        store.SyncContacts(list);
        const auto begin = Clock::now();
        store.BeginBulk();
        for (size_t i = 0; i < letters.size(); ++i) {
            const NewLetter& l = letters[i];
            auto letter = std::make_shared<cv::Letter>(static_cast<corvane_api::LetterType>(l.type), l.created, l.reg,
                                                       l.subject, l.body, l.sender);
            letter->SetFolderId(l.folder);
            for (const auto& [receiver, type] : l.receivers) {
                letter->AddReceipt(std::make_shared<cv::Receipt>(static_cast<corvane_api::ReceiptType>(type),
                                                                 corvane_api::RECEIVER_TO, l.sender, receiver, 0));
            }
            std::vector<uint32_t> ids;
            for (const auto& name : l.attachments) {
                auto attachment = std::make_shared<cv::Attachment>(0, name, "/nonexistent/" + name, l.created, 1000, 0,
                                                                   0, cv::CryptData());
                // The attachment is built with id 0 and has to be added to the store before GetId
                // is read. The letter then carries the ids into SaveLetter, so this loop must come
                // before it.
                store.AddExternalAttachment(attachment, true);
                ids.push_back(attachment->GetId());
            }
            letter->SetAttachmentIds(ids);
            if (!store.SaveLetter(letter, false)) {
                std::fprintf(stderr, "store save failed at %zu\n", i);
                std::exit(2);
            }
            // Closes a group after letters 1000, 2000 and so on. With 2500 letters the last 500
            // are left to EndBulk, which is called before the clock is read so that its cost
            // counts too.
            if ((i + 1) % kGroup == 0) store.CommitBulk();
        }
        store.EndBulk();
        storeRate = static_cast<double>(count) / (Ms(Clock::now() - begin) / 1000.0);
    }

    double directRate = 0;
    {
        Db db;
        if (!db.Open(directPath, false)) std::exit(2);
        {
            DbSavepoint savepoint(db, "Contacts");
            for (uint32_t id : contacts) db.CreateContact(id, fmt::format("Узел {:08X}", id), false);
            savepoint.Commit();
        }
        const auto begin = Clock::now();
        // Each group's search rows in one statement, commits not waiting for the disk and a larger
        // page cache, as the store's bulk groups have.
        db.PostponeSearch();
        db.SetPragma("synchronous", 1);
        // A negative cache_size is a size in KiB to SQLite, so this is 64 MiB; a positive one
        // would be a number of pages.
        db.SetPragma("cache_size", -65536);
        for (size_t done = 0; done < letters.size();) {
            DbSavepoint savepoint(db, "DirectInsert");
            for (size_t i = 0; i < kGroup && done < letters.size(); ++i, ++done) {
                const NewLetter& l = letters[done];
                const uint32_t id =
                    db.CreateLetter(l.reg, l.created, l.folder, l.sender, l.type, l.subject, l.body, 0, {});
                std::vector<cv::db::DbEnvelopeRow> envelopes;
                for (const auto& [receiver, type] : l.receivers) {
                    // Fields are given by position, and the last one ties the row to the letter
                    // just created. Name, state and time are left empty, to match receipts that
                    // the store half builds with a time of 0.
                    envelopes.push_back({0, std::string(), type, 0, 0, l.sender, receiver, id});
                }
                db.CreateEnvelopes(envelopes);
                std::vector<cv::db::DbAttachmentRow> attachments;
                for (const auto& name : l.attachments) {
                    cv::db::DbAttachmentRow row;
                    row.name = name;
                    row.date = l.created;
                    row.size = 1000;
                    row.letter_id = id;
                    row.external_path = "/nonexistent/" + name;
                    attachments.push_back(row);
                }
                db.CreateAttachments(attachments);
                // Called after the envelopes and attachments of the letter are in, in the same
                // order as in FillStore. With the search postponed above, the rows are written for
                // the group as a whole below.
                db.WriteLetterSearch(id, true, true, true);
            }
            // Has to come before Commit, so that a group's search rows go into the same
            // transaction as its letters and their cost is counted with them.
            db.WritePostponedSearch(kGroup);
            savepoint.Commit();
        }
        directRate = static_cast<double>(count) / (Ms(Clock::now() - begin) / 1000.0);
    }
    // Both databases were closed at the end of their blocks, so their files can be deleted. The
    // sized stores in the same directory are kept.
    std::filesystem::remove_all(storeDir);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(directPath + suffix);

    // The count is the same for both, so the ratio of times is the ratio of the rates turned
    // round: 10,000 letters/s directly against 8,000 through the store means the store takes
    // 10,000 / 8,000 = 1.25 times as long.
    fmt::print("\nstore insert: {} new letters with receipts and attachments, groups of {}\n", count, kGroup);
    fmt::print("  through the store (SaveLetter, bulk groups): {:.0f} letters/s\n", storeRate);
    fmt::print("  the same rows through Db directly:           {:.0f} letters/s (store takes {:.2f}x as long)\n",
               directRate, directRate / storeRate);
    Figure(fmt::format("store insert {} letters (groups of {})", count, kGroup), storeRate, "letters/s");
    Figure(fmt::format("store insert {} letters: direct Db inserts", count), directRate, "letters/s");
    Figure(fmt::format("store insert {} letters: store time / direct time", count), directRate / storeRate, "x");
}

} // namespace

// Reads the options, compares the store with direct inserts, then builds or reuses one database
// per size and measures it. Returns 0 on success, 1 for bad arguments, 2 when a database cannot be
// opened, and 3 when a search answer differed from the SQL. The helpers also end the process with
// 2 when a write fails.
int main(int argc, char** argv)
{
    std::vector<uint64_t> sizes = {100000, 1000000};
    std::string dir = (std::filesystem::temp_directory_path() / "corvane_db_bench").string();
    bool reuse = false;
    bool openOnly = false;
    bool searchOnly = false;
    int repeat = 3;
    size_t storeLetters = 20000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value is accepted only if another argument follows. As the last
        // word it falls through to the usage text, like an unknown option.
        if (arg == "--sizes" && i + 1 < argc) {
            sizes.clear();
            std::string list = argv[++i];
            size_t pos = 0;
            while (pos < list.size()) {
                // For "100000,1000000" the first comma is at 6, so the first piece is 0 to 5 and
                // the next starts at 7. No further comma is found, so substr takes the rest and
                // `pos` is set to the end. stoull throws on a piece that is not a number, such as
                // the empty one in "1,,2".
                const size_t comma = list.find(',', pos);
                sizes.push_back(std::stoull(list.substr(pos, comma - pos)));
                pos = comma == std::string::npos ? list.size() : comma + 1;
            }
        } else if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (arg == "--reuse") {
            reuse = true;
        } else if (arg == "--open-only") {
            openOnly = true;
        } else if (arg == "--search-only") {
            // Phrase searches alone, on stores already built (they write one parameter).
            searchOnly = reuse = true;
        } else if (arg == "--repeat" && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, and this is raised to 1 as well.
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--store-letters" && i + 1 < argc) {
            storeLetters = static_cast<size_t>(std::strtoull(argv[++i], nullptr, 10));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--sizes N,N] [--dir PATH] [--reuse] [--repeat N] [--store-letters N] "
                         "[--open-only] [--search-only]\n",
                         argv[0]);
            return 1;
        }
    }
    // Keeps messages below the error level out of the printed tables and out of the timed calls.
    cv::SetLogLevel(cv::kLogLevelError);
    bool searchesDiffer = false;
    std::filesystem::create_directories(dir);
    fmt::print("store directory: {}\n", dir);
    if (!openOnly && !searchOnly) {
        StoreInsert(dir, storeLetters);
    }
    for (uint64_t size : sizes) {
        // The size is part of the name, so stores of different sizes stay side by side and --reuse
        // finds the right one.
        const std::string path = fmt::format("{}/cv_{}.db", dir, size);
        // Must be read before Open, which creates a missing database. The test is for the file
        // alone: with --reuse the number of letters in it is taken from the name and not counted.
        const bool exists = std::filesystem::exists(path);
        if (!reuse || !exists) {
            std::filesystem::remove(path);
        }
        Db db;
        const auto opening = Clock::now();
        if (!db.Open(path, false)) {
            std::fprintf(stderr, "cannot open %s\n", path.c_str());
            return 2;
        }
        fmt::print("open: {:.0f} ms\n", Ms(Clock::now() - opening));
        // Stays 0 when the store is reused, which tells the code below that there is no insert
        // rate to report.
        double rate = 0;
        if (!reuse || !exists) {
            rate = FillStore(db, size);
        }
        // Leaves the loop body early, so neither the searches nor the single commits run. It is
        // tested before searchOnly and wins if both options are given.
        if (openOnly) {
            if (rate > 0) {
                fmt::print("insert: {:.0f} letters/s\n", rate);
                Figure(fmt::format("db {} letters insert", size), rate, "letters/s");
            }
            FolderOpening(db, size, repeat);
            fmt::print("peak rss: {} MiB\n", MaxRssKb() / 1024);
            Figure(fmt::format("db {} letters peak RSS", size), static_cast<double>(MaxRssKb()) / 1024.0, "MiB");
            continue;
        }
        if (!searchOnly) {
            Report(db, size, rate, repeat);
            FolderOpening(db, size, repeat);
        }
        // Searches run on a read-only connection of their own, as the service runs them.
        Db reader;
        // `db` stays open as the writing connection, because SearchReport needs two: one that
        // searches and one that commits changes behind its back.
        if (!reader.Open(path, true)) {
            std::fprintf(stderr, "cannot open %s\n", path.c_str());
            return 2;
        }
        // A difference does not end the run; the remaining sizes are still measured, and the exit
        // code reports it at the end.
        if (!SearchReport(reader, db, size, repeat)) {
            searchesDiffer = true;
        }
        // Placed last because it adds 300 letters to the inbox, so no other figure of this size is
        // taken with them in the folder. A later run with --reuse does find them there.
        if (!searchOnly) {
            SingleCommits(db, size, 300);
        }
    }
    return searchesDiffer ? 3 : 0;
}
