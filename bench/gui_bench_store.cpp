// Helper of gui_bench: writes a mail store of generated letters, all in the
// Inbox, before the service opens it. A separate program because the store
// and the GUI each carry their own copy of the message classes.
//
//   gui_bench_store PATH/cv.db LETTERS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/logger.h"
#include "store/db.h"

namespace {

// The draws in main use literal moduli, 8 for this table and for kNames and 6 for kTopics, so a
// change in a table's length needs the same change there, or an index runs past the end.
const char* const kKinds[] = {"Отчёт", "Справка", "Письмо", "Запрос", "Протокол", "План", "Смета", "Договор"};
const char* const kTopics[] = {"о поставке оборудования", "по ремонту помещений",   "о командировке сотрудников",
                               "о закупке материалов",    "о проведении совещания", "по итогам квартала"};
const char* const kNames[] = {"Иванов", "Петров", "Сидоров", "Смирнов", "Кузнецов", "Попов", "Васильев", "Соколов"};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PATH/cv.db LETTERS\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    // Text that is not a number gives 0, and the letter loop then writes nothing.
    const long count = std::atol(argv[2]);
    cv::SetLogLevel(cv::kLogLevelError);
    cv::db::Db db;
    if (!db.Open(path, false)) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return 1;
    }
    std::vector<uint32_t> contacts;
    {
        cv::db::DbSavepoint savepoint(db, "Contacts");
        for (uint32_t i = 0; i < 40; ++i) {
            const uint32_t id = 0x0C000000u + i;
            // Surnames repeat every eight contacts and the number keeps the names distinct: 0
            // gives "Иванов 0", 8 gives "Иванов 8". Only ids the store accepted can become
            // senders.
            if (db.CreateContact(id, fmt::format("{} {}", kNames[i % 8], i), false) != 0) contacts.push_back(id);
        }
        savepoint.Commit();
    }
    const uint32_t self = 0x0000000Au;
    const uint32_t inbox = 1;
    // The fixed seed makes the same build write the same letters on each run. An added or removed
    // draw shifts every value drawn after it.
    std::mt19937_64 rng(11);
    const auto begin = std::chrono::steady_clock::now();
    db.DeferSearch();
    constexpr long kBatch = 2000;
    // The inner loop advances done, so 4500 letters go in as batches of 2000, 2000 and 500, each
    // under its own savepoint.
    for (long done = 0; done < count;) {
        cv::db::DbSavepoint savepoint(db, "Letters");
        for (long i = 0; i < kBatch && done < count; ++i, ++done) {
            // Letters are one minute apart: letter 0 gets 1600000000, letter 1 gets 1600000060.
            const int64_t created = 1600000000 + done * 60;
            const uint32_t sender = contacts[rng() % contacts.size()];
            const int32_t type = rng() % 8 == 0 ? 1 : 0;
            const std::string subject =
                fmt::format("{} {} № {}", kKinds[rng() % 8], kTopics[rng() % 6], static_cast<long>(rng() % 5000));
            const std::string body = fmt::format("Текст письма {}. С уважением, {}", done, kNames[rng() % 8]);
            const uint32_t flags = rng() % 10 == 0 ? 2u : 0u;
            const uint32_t id =
                db.CreateLetter(std::to_string(done + 1), created, inbox, sender, type, subject, body, flags, {});
            if (id == 0) {
                std::fprintf(stderr, "insert failed at %ld\n", done);
                return 1;
            }
            // The second row swaps the two contact ids and comes a minute after the first: created
            // + 5, then created + 65.
            std::vector<cv::db::DbEnvelopeRow> envelopes{
                {0, fmt::format("env{}", id), 1, 0, created + 5, sender, self, id},
                {0, fmt::format("rcp{}", id), 2, 0, created + 65, self, sender, id}};
            db.CreateEnvelopes(envelopes);
            if (rng() % 5 == 0) {
                cv::db::DbAttachmentRow row;
                row.name = fmt::format("приложение_{}.pdf", done);
                row.date = created;
                row.size = 1000 + rng() % 100000;
                row.letter_id = id;
                db.CreateAttachments({row});
            }
            // These calls get only the letter's id, so its envelope and attachment rows are
            // created before them.
            db.AddLetterToSearch(id);
            db.UpdateLetterSearchReceivers(id);
            db.UpdateLetterSearchAttachments(id);
        }
        savepoint.Commit();
        db.FlushSearch();
    }
    // Called before the clock is read, so the printed time includes the deferred search work.
    db.EndDeferredSearch();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("store: %ld letters in %.1f s\n", count, seconds);
    return 0;
}
