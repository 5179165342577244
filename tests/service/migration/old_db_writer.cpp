/*
 * Builds an old-edition store on disk together with the answer a migration of it should give.
 * OldDbWriter creates the tables and inserts rows; GenerateOldStorage drives it from one seeded
 * Rng, writes the attachment files beside the database and works out the expected outcome letter
 * by letter, running body files through MigrateBody. The result goes to the caller and, through
 * WriteExpected, to a text file that ReadExpected parses back. Because the draws share one Rng,
 * adding, dropping or reordering them changes the rest of the store for a given seed.
 */
#include "old_db_writer.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <SQLiteCpp/VariadicBind.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

namespace cv::test {

namespace fs = std::filesystem;

namespace {

// Code points outside ASCII that the writer encodes, with their Windows-1251 bytes.
const std::map<uint32_t, unsigned char>& ExtraCp1251()
{
    // Built once, on first use. The letters А to я are contiguous in both encodings, so an offset
    // maps them: а is U+0430, 0x20 past А, and becomes 0xC0 + 0x20 = 0xE0. Ё and ё lie outside
    // that run and need their own entries.
    static const std::map<uint32_t, unsigned char> table = [] {
        std::map<uint32_t, unsigned char> t;
        for (uint32_t cp = 0x0410; cp <= 0x044F; ++cp) t[cp] = static_cast<unsigned char>(0xC0 + (cp - 0x0410));
        t[0x0401] = 0xA8; // Ё
        t[0x0451] = 0xB8; // ё
        t[0x2116] = 0xB9; // №
        t[0x00AB] = 0xAB; // «
        t[0x00BB] = 0xBB; // »
        t[0x2014] = 0x97; // —
        t[0x2013] = 0x96; // –
        t[0x00A0] = 0xA0; // no-break space
        return t;
    }();
    return table;
}

// Covers code points up to U+FFFF, which is enough for the table's entries and U+FFFD, the values
// its caller passes. Ж, U+0416, takes the middle branch: 0xC0 | 0x10 and 0x80 | 0x16 give the
// bytes D0 96.
void AppendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Inverse of ToCp1251 for the bytes it produces; the chunk ends at a zero byte.
std::string FromCp1251(const std::string& bytes)
{
    // The table turned round and indexed by byte. A zero entry means the byte has no character
    // here, which works because byte 0 itself ends the loop below before any lookup.
    static const std::array<uint32_t, 256> back = [] {
        std::array<uint32_t, 256> b{};
        for (uint32_t i = 0; i < 0x80; ++i) b[i] = i;
        for (const auto& [cp, byte] : ExtraCp1251()) b[byte] = cp;
        return b;
    }();
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) break;
        // Windows-1251 assigns no character to 0x98, so it is dropped without a trace, while other
        // bytes lacking an entry show up as U+FFFD, three bytes of UTF-8 that count towards the
        // text size.
        if (byte == 0x98) continue;
        AppendUtf8(out, back[byte] != 0 ? back[byte] : 0xFFFD);
    }
    return out;
}

// The {} slots take the extra columns of OldDbLayout, or nothing. In DOCUMENT the slot comes
// before ID, so with extra columns the positions of all the usual columns shift and a query must
// name what it reads. The inserts below name their columns and fit both shapes.
constexpr const char* kFolderSql = "CREATE TABLE FOLDER (ID INTEGER, NAME TEXT, TYPE INTEGER, PARENT_ID INTEGER{});";
constexpr const char* kDocumentSql =
    "CREATE TABLE DOCUMENT ({}ID INTEGER, REGNUMBER INTEGER, REGNUMBER_STRING TEXT, CREATION_TIME INTEGER, "
    "PARENT_ID INTEGER, NAME TEXT, IDWG TEXT, WS_NAME TEXT, FLAG INTEGER);";
constexpr const char* kAttachmentSql =
    "CREATE TABLE ATTACHMENT (ID INTEGER, PARENT_ID INTEGER, CREATE_TIME INTEGER, SIZE INTEGER, "
    "RELATIVE_INTERNAL_PATH TEXT, FILE_NAME TEXT{});";
constexpr const char* kRecipientSql =
    "CREATE TABLE RECIPIENT (ID INTEGER, PARENT_ID INTEGER, TRANS_ENV_FILE_NAME TEXT, PACK_TIME INTEGER, "
    "IDWS TEXT, IDWG TEXT, WSNAME TEXT{});";

} // namespace

// Decodes one UTF-8 sequence at a time and looks the code point up. № is E2 84 96, which gives
// 0x2000 | 0x100 | 0x16 = 0x2116 and so byte 0xB9. Characters without an entry become a single
// '?'.
std::string ToCp1251(const std::string& utf8)
{
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        uint32_t cp = 0;
        size_t len = 1;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            cp = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
            len = 2;
        } else if ((lead & 0xF0) == 0xE0 && i + 2 < utf8.size()) {
            cp = ((lead & 0x0Fu) << 12) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu);
            len = 3;
        } else {
            // Reached for a sequence cut off by the end of the string, a stray continuation byte
            // or a four-byte lead. The length stays 1, so a four-byte character comes out as four
            // question marks, one per byte.
            cp = '?';
        }
        i += len;
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (const auto it = ExtraCp1251().find(cp); it != ExtraCp1251().end()) {
            out += static_cast<char>(it->second);
        } else {
            out += '?';
        }
    }
    return out;
}

// The 64-bit FNV-1a hash. The cast to unsigned char matters: where char is signed, a byte above
// 0x7F would be sign-extended and flip the upper bits as well. Empty input returns the starting
// value.
uint64_t Fnv1a64(const std::string& data)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : data) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Opens or creates the file, then creates the tables the layout asks for, so a store lacking one
// can be made for a test. CREATE TABLE throws when the table is already there, so the path should
// not hold an earlier store.
OldDbWriter::OldDbWriter(const std::string& dbPath, const OldDbLayout& layout)
    : db_(std::make_unique<SQLite::Database>(dbPath, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE))
{
    const bool extra = layout.extraColumns;
    if (layout.folderTable) db_->exec(fmt::format(kFolderSql, extra ? ", SORT_ORDER INTEGER, FLAGS INTEGER" : ""));
    if (layout.documentTable) db_->exec(fmt::format(kDocumentSql, extra ? "GUID TEXT, PRIORITY INTEGER, " : ""));
    if (layout.attachmentTable) db_->exec(fmt::format(kAttachmentSql, extra ? ", CRC INTEGER" : ""));
    if (layout.recipientTable) db_->exec(fmt::format(kRecipientSql, extra ? ", STATE INTEGER" : ""));
    db_->exec(fmt::format("PRAGMA user_version = {};", layout.userVersion));
}

// Defined here, where SQLite::Database is a complete type, as deleting it through the unique_ptr
// requires.
OldDbWriter::~OldDbWriter() = default;

namespace {

// Inserts one row, the values bound in column order.
template <typename... Values>
void InsertRow(SQLite::Database& db, const char* sql, const Values&... values)
{
    // The statement is prepared afresh for each row. The number and order of the values must match
    // the placeholders in sql; SQLite leaves a placeholder that gets no value as NULL.
    SQLite::Statement stmt(db, sql);
    SQLite::bind(stmt, values...);
    stmt.exec();
}

} // namespace

void OldDbWriter::AddFolder(int64_t id, const std::string& name, int64_t type, int64_t parentId)
{
    InsertRow(*db_, "INSERT INTO FOLDER (ID, NAME, TYPE, PARENT_ID) VALUES (?, ?, ?, ?);", id, name, type, parentId);
}

// The tables declare no keys or constraints, so repeated ids and parents that do not exist are
// accepted, here and in the other Add methods. Keeping ids unique is up to the caller.
void OldDbWriter::AddLetter(int64_t id, int64_t regNumber, const std::string& regNumberString, int64_t creationTime,
                            int64_t parentId, const std::string& name, const std::string& idwg,
                            const std::string& wsName, int64_t flag)
{
    InsertRow(*db_,
              "INSERT INTO DOCUMENT (ID, REGNUMBER, REGNUMBER_STRING, CREATION_TIME, PARENT_ID, NAME, IDWG, "
              "WS_NAME, FLAG) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);",
              id, regNumber, regNumberString, creationTime, parentId, name, idwg, wsName, flag);
}

void OldDbWriter::AddAttachment(int64_t id, int64_t parentId, int64_t createTime, int64_t size,
                                const std::string& relativeInternalPath, const std::string& fileName)
{
    InsertRow(*db_,
              "INSERT INTO ATTACHMENT (ID, PARENT_ID, CREATE_TIME, SIZE, RELATIVE_INTERNAL_PATH, FILE_NAME) "
              "VALUES (?, ?, ?, ?, ?, ?);",
              id, parentId, createTime, size, relativeInternalPath, fileName);
}

void OldDbWriter::AddRecipient(int64_t id, int64_t parentId, const std::string& transEnvFileName, int64_t packTime,
                               const std::string& idws, const std::string& idwg, const std::string& wsName)
{
    InsertRow(*db_,
              "INSERT INTO RECIPIENT (ID, PARENT_ID, TRANS_ENV_FILE_NAME, PACK_TIME, IDWS, IDWG, WSNAME) "
              "VALUES (?, ?, ?, ?, ?, ?, ?);",
              id, parentId, transEnvFileName, packTime, idws, idwg, wsName);
}

void OldDbWriter::Exec(const std::string& sql)
{
    db_->exec(sql);
}
// Groups the inserts that follow into one transaction, which spares a disk sync per row. Without a
// Commit before the writer is destroyed, SQLite rolls them back.
void OldDbWriter::Begin()
{
    db_->exec("BEGIN;");
}
void OldDbWriter::Commit()
{
    db_->exec("COMMIT;");
}

// ---------------------------------------------------------------------------
// Generator

namespace {

constexpr size_t kChunkSize = 100000; // bytes of a body file converted at a time
// Equal to kChunkSize but counted differently: this one is in bytes of UTF-8, where a Cyrillic
// letter takes two, so a single chunk of 50001 such letters is already over the limit.
constexpr size_t kTextLimit = 100000; // longest text kept as a letter's text

// Encrypted and Omitted are drawn like the others but do not stay: GenerateOldStorage notes them
// in a bool and replaces them by an ordinary kind before it asks for flags, type or folder.
enum class Kind { IncomingRead, IncomingUnread, Sent, Draft, AuditInRead, AuditInUnread, AuditOut, Encrypted, Omitted };
// Empty is a body file of zero bytes, None a letter without a body attachment, and Missing an
// attachment row whose file is not written.
enum class Body { Normal, Long, NearLimit, Packed, Empty, None, Missing };

struct Node {
    uint32_t id;
    std::string name;
    int form; // how its text is written
};

// The many ways the old edition wrote a node; every form keeps the number
// in the eight characters before the last one (or all but the last when shorter).
std::string NodeText(const Node& node, int form)
{
    // For 0x00123456 the forms are "001234561", "ws001234562", "001234560" and "1234567". The last
    // one loses its leading zeros, which is the shorter case: everything but its final digit is
    // the number.
    switch (form % 4) {
        case 0: return fmt::format("{:08X}1", node.id);
        case 1: return fmt::format("ws{:08X}2", node.id);
        case 2: return fmt::format("{:08x}0", node.id);
        default: return fmt::format("{:X}7", node.id);
    }
}

// The source of the generator's randomness. A std::mt19937 sequence is fixed by its seed and the
// results are derived from it by plain arithmetic, so the same seed and the same order of calls
// repeat the same choices.
class Rng {
public:
    explicit Rng(uint32_t seed) : engine_(seed) {}
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(engine_() % n); }
    // Both ends are included, and lo must not exceed hi.
    uint32_t Between(uint32_t lo, uint32_t hi) { return lo + Below(hi - lo + 1); }
    bool Chance(uint32_t perMille) { return Below(1000) < perMille; }
    template <typename T>
    const T& Pick(const std::vector<T>& items)
    {
        // The list must not be empty: Below(0) returns 0, which would index past its end.
        return items[Below(static_cast<uint32_t>(items.size()))];
    }

private:
    std::mt19937 engine_;
};

// Body texts are made of these words and pass through ToCp1251, so a character missing from
// ExtraCp1251 would reach the file as '?'.
const std::vector<std::string> kWords{
    "письмо", "отчёт",  "совещание", "договор", "согласование", "бюджет",  "проект",   "сроки", "поставка", "Ёлкин",
    "приказ", "№",      "«срочно»",  "—",       "служебная",    "записка", "квартал",  "итоги", "план",     "VPN",
    "node",   "report", "2026",      "ответ",   "вопрос",       "решение", "протокол", "счёт",  "акт",      "сверки"};
const std::vector<std::string> kTopics{"Отчёт за квартал",   "Договор поставки", "Служебная записка",
                                       "Протокол совещания", "Re: бюджет",       "План работ",
                                       "Акт сверки",         "Fwd: schedule",    "Приказ",
                                       "Запрос сведений"};
const std::vector<std::string> kFileNames{"Отчёт.docx", "scan_001.pdf",     "Таблица расходов.xlsx",
                                          "photo.jpg",  "Приложение 1.doc", "data.csv",
                                          "Схема.png",  "archive.zip"};
// Letters that take two bytes in UTF-8, without exception: CyrillicLetters cuts this string into
// pairs of bytes, and a one-byte character would split the letters after it.
const char kCyrillic[] = "абвгдеёжзийклмнопрстуфхцчшщъыьэюяАБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ";

std::string Words(Rng& rng, size_t minChars, size_t maxChars)
{
    // The target is approximate. Whole words are added until it is reached, so the text overshoots
    // a little and ends in a separator; it is not empty as long as minChars is above zero. Even a
    // target of 3000 gives about 6000 bytes of UTF-8, far below kTextLimit.
    const size_t target = rng.Between(static_cast<uint32_t>(minChars), static_cast<uint32_t>(maxChars));
    std::string text;
    size_t chars = 0;
    while (chars < target) {
        const std::string& word = rng.Pick(kWords);
        text += word;
        text += rng.Chance(80) ? "\r\n" : " ";
        // "договор" is 14 bytes, so it counts as 7 letters and a separator, 8 in all.
        chars += word.size() / 2 + 1; // rough: most words are Cyrillic
    }
    return text;
}

// `count` Cyrillic letters (one byte each in Windows-1251, two in UTF-8).
std::string CyrillicLetters(Rng& rng, size_t count)
{
    static const std::vector<std::string> letters = [] {
        std::vector<std::string> v;
        const std::string all = kCyrillic;
        for (size_t i = 0; i < all.size(); i += 2) v.push_back(all.substr(i, 2));
        return v;
    }();
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) text += rng.Pick(letters);
    return text;
}

// At most one of the two bools is set, and the text is filled only when neither is. All three at
// their defaults mean that the body yields nothing.
struct BodyOutcome {
    bool packed = false;
    bool inAttachment = false;
    std::string text;
};

// What the migration makes of a body file's bytes, chunk by chunk.
BodyOutcome MigrateBody(const std::string& bytes)
{
    // Works on bytes as they lie in the file, so the expectation includes what conversion loses.
    // 50000 Cyrillic letters become 100000 bytes of UTF-8 and just fit as text; 55000 become
    // 110000 and set inAttachment. An empty file returns at once with the defaults.
    BodyOutcome out;
    if (bytes.empty()) return out;
    std::string text;
    for (size_t pos = 0; pos < bytes.size(); pos += kChunkSize) {
        // Conversion stops at a zero byte, but only within this chunk; the next one is converted
        // from its own start.
        const std::string chunk = FromCp1251(bytes.substr(pos, kChunkSize));
        // Once the text has overflowed, the result is settled, and a marker at the start of a
        // later chunk no longer counts.
        if (out.inAttachment) continue;
        if (chunk.compare(0, 8, "ORVKPACK") == 0 && chunk.size() >= 8) {
            out.packed = true;
            return out;
        }
        if (text.size() + chunk.size() <= kTextLimit) {
            text += chunk;
        } else {
            out.inAttachment = true;
        }
    }
    // A body that overflowed hands back no text, not even the part gathered before the limit.
    if (!out.inAttachment) out.text = std::move(text);
    return out;
}

// Creates the numbered directory on demand and replaces an existing file. The stream is checked
// once after the write, which also catches a failed open.
void WriteFile(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("Can not write " + path.string());
}

// Takes one draw per byte, so a different count shifts the choices made afterwards.
std::string RandomBytes(Rng& rng, size_t count)
{
    std::string bytes(count, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng.Below(256));
    return bytes;
}

struct OldFolder {
    int id;
    const char* name;
    int type;
    int parent;
    const char* outputPath; // nullptr: skipped, or the old single root
};

// Inserted out of order on purpose: some children come before their parents.
const std::vector<OldFolder> kFolders{
    {1, "Хранилище", 1, 1, nullptr},   {9, "2026", 0, 8, "#0/Проекты/2026"},
    {2, "Входящие", 2, 1, "#0"},       {3, "Исходящие", 3, 1, "#1"},
    {12, "Отчёты", 0, 3, "#1/Отчёты"}, {8, "Проекты", 0, 2, "#0/Проекты"},
    {4, "Удаленные", 4, 1, "#2"},      {5, "Аудит", 5, 1, "#3"},
    {6, "Черновики", 6, 1, "#4"},      {7, "Импорт", 11, 1, nullptr},
    {11, "Старое", 0, 7, nullptr},     {10, "Архив", 0, 1, "Архив"},
};

// Returns nullptr both for an unknown id and for a folder that is not taken over, so the result
// must not go into a std::string unless the folder has an output path.
const char* FolderPath(int id)
{
    for (const auto& f : kFolders) {
        if (f.id == id) return f.outputPath;
    }
    return nullptr;
}

// The first nine letters take the forced kinds in order, without a draw, so that small stores
// contain them all. Encrypted and Omitted must stay last: the seven forced bodies then fall on
// letters that are migrated and show up in the expected counts.
Kind PickKind(Rng& rng, uint32_t index)
{
    static const std::vector<Kind> forced{Kind::IncomingRead, Kind::IncomingUnread, Kind::Sent,
                                          Kind::Draft,        Kind::AuditInRead,    Kind::AuditInUnread,
                                          Kind::AuditOut,     Kind::Encrypted,      Kind::Omitted};
    if (index < forced.size()) return forced[index];
    static const std::vector<std::pair<Kind, uint32_t>> weights{
        {Kind::IncomingRead, 300}, {Kind::IncomingUnread, 150}, {Kind::Sent, 200},
        {Kind::Draft, 80},         {Kind::AuditInRead, 40},     {Kind::AuditInUnread, 30},
        {Kind::AuditOut, 30},      {Kind::Encrypted, 90},       {Kind::Omitted, 80}};
    // The weights are per mille and add up to 1000. A roll of 470 passes IncomingRead as 170 and
    // IncomingUnread as 20, and 20 is below 200, so it picks Sent. If the sum were lower, the rest
    // would go to the final return.
    uint32_t roll = rng.Below(1000);
    for (const auto& [kind, weight] : weights) {
        if (roll < weight) return kind;
        roll -= weight;
    }
    return Kind::IncomingRead;
}

// Works like PickKind, with seven forced bodies and weights that again add up to 1000. NearLimit
// has no weight, so a store holds it once, at letter 2, if it has that many letters.
Body PickBody(Rng& rng, uint32_t index)
{
    static const std::vector<Body> forced{Body::Normal, Body::Long, Body::NearLimit, Body::Packed,
                                          Body::Empty,  Body::None, Body::Missing};
    if (index < forced.size()) return forced[index];
    static const std::vector<std::pair<Body, uint32_t>> weights{{Body::Normal, 845}, {Body::Long, 5},
                                                                {Body::Packed, 30},  {Body::Empty, 40},
                                                                {Body::None, 50},    {Body::Missing, 30}};
    uint32_t roll = rng.Below(1000);
    for (const auto& [body, weight] : weights) {
        if (roll < weight) return body;
        roll -= weight;
    }
    return Body::Normal;
}

// The values are built from shared bits: 0x10 on incoming kinds, 0x40 added when read, 0x04 on
// outgoing ones and 0x80 added for audit, so AuditInRead is 0x80 | 0x40 | 0x10 = 0xD0. A draft has
// none of them.
uint32_t KindFlag(Kind kind)
{
    switch (kind) {
        case Kind::IncomingRead: return 0x50;
        case Kind::IncomingUnread: return 0x10;
        case Kind::Sent: return 0x04;
        case Kind::Draft: return 0x00;
        case Kind::AuditInRead: return 0xD0;
        case Kind::AuditInUnread: return 0x90;
        case Kind::AuditOut: return 0x84;
        default: return 0x50;
    }
}

// The type the store reader must report for a letter with KindFlag's bits, so the two functions
// have to change together. No kind gives 4.
uint32_t KindType(Kind kind)
{
    switch (kind) {
        case Kind::IncomingRead: return 0;
        case Kind::IncomingUnread: return 1;
        case Kind::Sent: return 2;
        case Kind::Draft: return 3;
        case Kind::AuditInRead: return 5;
        case Kind::AuditInUnread: return 6;
        case Kind::AuditOut: return 7;
        default: return 0;
    }
}

bool IsOutgoing(Kind kind)
{
    return kind == Kind::Sent || kind == Kind::AuditOut;
}
bool IsIncoming(Kind kind)
{
    return kind == Kind::IncomingRead || kind == Kind::IncomingUnread || kind == Kind::AuditInRead ||
           kind == Kind::AuditInUnread;
}

// Migrated letters must land in folders that have an output path, because the caller passes the id
// on to FolderPath. Incoming mail splits 60, 15, 10, 10 and 5 percent over folders 2, 8, 9, 10 and
// 4; sent mail 75, 15 and 10 percent over 3, 12 and 4.
int PickFolder(Rng& rng, Kind kind)
{
    switch (kind) {
        case Kind::IncomingRead:
        case Kind::IncomingUnread: {
            const uint32_t roll = rng.Below(100);
            if (roll < 60) return 2;
            if (roll < 75) return 8;
            if (roll < 85) return 9;
            if (roll < 95) return 10;
            return 4;
        }
        case Kind::Sent: {
            const uint32_t roll = rng.Below(100);
            return roll < 75 ? 3 : roll < 90 ? 12 : 4;
        }
        case Kind::Draft: return 6;
        case Kind::AuditInRead:
        case Kind::AuditInUnread:
        case Kind::AuditOut: return 5;
        case Kind::Omitted: return rng.Chance(500) ? 7 : 11;
        default: return 2;
    }
}

} // namespace

// For each letter it settles kind, folder and header, then attachments, then envelopes, writing
// rows and updating the expectation side by side. Counts named input cover everything written, the
// others only what a migration keeps or skips. An error on the way leaves as an exception, before
// the expectation file is written.
ExpectedMigration GenerateOldStorage(const GeneratorOptions& options)
{
    const fs::path dir(options.directory);
    fs::create_directories(dir);
    const fs::path dbPath = dir / "ms4.db";
    // OldDbWriter would otherwise open the earlier database and fail on creating its tables.
    fs::remove(dbPath);

    Rng rng(options.seed);
    ExpectedMigration expected;

    // The own node must stay first: sender and receiver choices take the other nodes from index 1
    // up.
    std::vector<Node> nodes{{0x0A0B0C0D, "Мой узел", 0}};
    const std::vector<std::string> nodeNames{
        "Бухгалтерия", "Канцелярия",          "Отдел кадров", "Склад №2",  "Филиал «Север»", "Юридический отдел",
        "Приёмная",    "Служба безопасности", "IT support",   "Снабжение", "Архив ЦО"};
    std::set<uint32_t> usedIds{nodes[0].id};
    for (size_t i = 0; i < nodeNames.size(); ++i) {
        uint32_t id = 0;
        do {
            // Drawn again until unused. The lower bound allows numbers with leading zeros, which
            // makes NodeText's last form shorter than eight digits.
            id = rng.Between(0x00100000u, 0x7FFFFFFFu);
        } while (!usedIds.insert(id).second);
        nodes.push_back({id, nodeNames[i], static_cast<int>(i)});
    }
    // A reference into the vector, taken after the last push_back because growth could move the
    // elements. The receiver pointers further down rely on the same.
    const Node& self = nodes[0];
    std::set<uint32_t> contactIds;

    OldDbWriter writer(dbPath.string());
    writer.Begin();
    for (const auto& f : kFolders) writer.AddFolder(f.id, f.name, f.type, f.parent);
    expected.inputFolders = kFolders.size();
    for (const auto& f : kFolders) {
        if (f.outputPath) expected.folders.emplace_back(f.outputPath);
    }
    std::sort(expected.folders.begin(), expected.folders.end());

    // Keeps the sample small in large stores: up to 399 letters the step is 1 and each migrated
    // letter is sampled; with 700 it is 3, so past the first 32 only indexes divisible by 3
    // qualify.
    const uint32_t sampleStep = std::max<uint32_t>(1, options.letters / 200);
    uint32_t attachmentId = 5000;
    uint32_t recipientId = 90000;
    for (uint32_t index = 0; index < options.letters; ++index) {
        const uint32_t id = 1000 + index;
        Kind kind = PickKind(rng, index);
        const Body body = PickBody(rng, index);
        bool encrypted = false;
        // An encrypted letter gets an ordinary kind, so its row differs only by the 0x01 bit set
        // below. Omitted is not among the bases, so a letter is never both.
        if (kind == Kind::Encrypted) {
            encrypted = true;
            static const std::vector<Kind> bases{Kind::IncomingRead, Kind::IncomingUnread, Kind::Sent, Kind::Draft,
                                                 Kind::AuditInRead};
            kind = rng.Pick(bases);
        }
        // Has to be noted before the next line overwrites the kind.
        const bool omitted = kind == Kind::Omitted;
        if (omitted) kind = rng.Chance(500) ? Kind::IncomingRead : Kind::IncomingUnread;
        const int folder = omitted ? (rng.Chance(500) ? 7 : 11) : PickFolder(rng, kind);

        uint32_t flag = KindFlag(kind) | (encrypted ? 0x01u : 0u);
        // None of the three extra bits overlaps those of KindFlag or the encryption bit, so they
        // leave the expected type unchanged.
        if (rng.Chance(100)) flag |= 0x20; // bits the migration ignores
        if (rng.Chance(50)) flag |= 0x08;
        if (rng.Chance(50)) flag |= 0x200;

        // Each letter has an hour of its own, so times rise with the index and can not collide:
        // index 2 falls between 7200 and 10799 seconds after the base. The tests use the time as a
        // key.
        const int64_t created = 1450000000LL + int64_t{index} * 3600 + rng.Below(3600);
        uint32_t regNumber = 0;
        std::string regString;
        // A non-zero number wins over the string: the expectation then reads "№ 123" and the
        // "old-123" written beside it must not appear. Otherwise the number is 0 and the string is
        // expected as it is, even when empty.
        if (rng.Chance(600)) {
            regNumber = rng.Between(1, 99999);
            regString = fmt::format("old-{}", regNumber);
        } else {
            static const std::vector<std::string> forms{"{}/3", "ВХ-{}", "", "{}-исх"};
            regString = fmt::format(fmt::runtime(rng.Pick(forms)), rng.Between(1, 999));
        }
        const std::string subject = rng.Chance(30) ? std::string() : fmt::format("{} {}", rng.Pick(kTopics), index + 1);

        const Node& sender = IsIncoming(kind) ? nodes[1 + rng.Below(static_cast<uint32_t>(nodes.size() - 1))] : self;
        const int senderForm = rng.Below(4);
        writer.AddLetter(id, regNumber, regString, created, folder, subject, NodeText(sender, senderForm), sender.name,
                         flag);
        // Collected for encrypted and omitted letters as well, since this list describes the
        // contacts of the old store and not those of the migrated one.
        contactIds.insert(sender.id);

        const bool migrated = !encrypted && !omitted;
        ExpectedLetter letter;
        letter.oldId = id;
        letter.creationTime = created;
        letter.type = KindType(kind);
        // FolderPath is asked only for migrated letters; folders 7 and 11, used for omitted ones,
        // would give nullptr.
        letter.folder = migrated ? FolderPath(folder) : "";
        // Drafts are expected as the word "self", other letters from the own node with its number
        // in hex.
        letter.sender = kind == Kind::Draft ? "self" : fmt::format("{:08X}", sender.id);
        letter.regNumber = regNumber != 0 ? fmt::format("\xE2\x84\x96 {}", regNumber) : regString;
        letter.subject = subject;

        // Attachments: the body file among zero to three others, in random order.
        struct Att {
            std::string name;
            std::string bytes;
            bool missing;
            bool isBody;
        };
        std::vector<Att> atts;
        if (body != Body::None) {
            std::string bytes;
            switch (body) {
                case Body::Normal: bytes = ToCp1251(Words(rng, 20, 3000)); break;
                // At least 55000 letters are 110000 bytes of UTF-8, always over kTextLimit, while
                // the file stays below kChunkSize and is converted in one piece.
                case Body::Long: bytes = ToCp1251(CyrillicLetters(rng, rng.Between(55000, 64000))); break;
                case Body::NearLimit: bytes = ToCp1251(CyrillicLetters(rng, kTextLimit / 2)); break;
                case Body::Packed: bytes = "ORVKPACK" + RandomBytes(rng, rng.Between(200, 4000)); break;
                // The bytes are made although the file will not be written, because their length
                // still goes into the SIZE column.
                case Body::Missing: bytes = ToCp1251(Words(rng, 20, 200)); break;
                default: break;
            }
            atts.push_back({"blank.txt", bytes, body == Body::Missing, true});
        }
        if (rng.Chance(300)) {
            const uint32_t extra = rng.Between(1, 3);
            for (uint32_t k = 0; k < extra; ++k) {
                atts.push_back({rng.Pick(kFileNames), RandomBytes(rng, rng.Between(16, 6000)), rng.Chance(20), false});
            }
            // The shuffle has its own engine, seeded by a single draw, so the number of
            // attachments does not affect how far rng moves on here. It puts the body at any
            // position among them.
            std::shuffle(atts.begin(), atts.end(), std::mt19937(rng.Below(1u << 30)));
        }
        for (const auto& att : atts) {
            const uint32_t attId = attachmentId++;
            // The column holds backslashes while the file goes into real directories. Letter 1000
            // has 1000 / 100 = 10, so its first attachment is Files\0010\5000.dat, and a hundred
            // letters share a directory.
            const std::string relative = fmt::format("Files\\{:04}\\{}.dat", id / 100, attId);
            if (!att.missing)
                WriteFile(dir / "Files" / fmt::format("{:04}", id / 100) / fmt::format("{}.dat", attId), att.bytes);
            writer.AddAttachment(attId, id, created + rng.Below(600), static_cast<int64_t>(att.bytes.size()), relative,
                                 att.name);
            // Counted before the two checks below, so it includes skipped letters and missing
            // files, as the rows in the table do.
            ++expected.inputAttachments;
            if (!migrated) continue;
            if (att.missing) {
                ++expected.missingFiles;
                continue;
            }
            const std::string newName = att.isBody ? (subject.empty() ? "letter.txt" : subject + ".txt") : att.name;
            if (!att.isBody) {
                letter.attachmentNames.push_back(newName);
                continue;
            }
            const BodyOutcome outcome = MigrateBody(att.bytes);
            // A body ends in one of four ways: nothing, packed with flag 4, kept as a file with
            // flag 1 under the subject's name, or text recorded by size and hash. Only the third
            // adds an attachment name.
            if (att.bytes.empty()) {
                ++expected.emptyBodies;
            } else if (outcome.packed) {
                letter.flags |= 4;
                ++expected.packedLetters;
            } else if (outcome.inAttachment) {
                letter.flags |= 1;
                letter.attachmentNames.push_back(newName);
                ++expected.lettersInAttachment;
            } else if (!outcome.text.empty()) {
                letter.textBytes = outcome.text.size();
                letter.textHash = Fnv1a64(outcome.text);
                ++expected.lettersWithText;
            } else {
                ++expected.emptyBodies;
            }
        }
        // Needs the finished name list, and must come before the letter is moved into the sample.
        if (migrated) expected.attachments += letter.attachmentNames.size();

        // Envelopes: one per receiver of an outgoing letter, unsent ones for drafts,
        // the own node's for some incoming letters.
        std::vector<const Node*> receivers;
        if (IsOutgoing(kind) || kind == Kind::Draft) {
            std::vector<const Node*> others;
            for (size_t n = 1; n < nodes.size(); ++n) others.push_back(&nodes[n]);
            std::shuffle(others.begin(), others.end(), std::mt19937(rng.Below(1u << 30)));
            // Drafts have zero to two receivers, outgoing letters one to four. Taking the front of
            // the shuffled list keeps them distinct, and the count must stay within its eleven
            // nodes.
            const uint32_t count = kind == Kind::Draft ? rng.Below(3) : rng.Between(1, 4);
            receivers.assign(others.begin(), others.begin() + count);
        } else if (rng.Chance(500)) {
            receivers.push_back(&self);
        }
        for (const Node* receiver : receivers) {
            const bool unsent = kind == Kind::Draft;
            const std::string text = NodeText(*receiver, static_cast<int>(rng.Below(4)));
            // One envelope in ten leaves IDWG empty and names the receiver in IDWS alone. Drafts
            // get neither an envelope file name nor a pack time.
            const bool idwsOnly = rng.Chance(100);
            writer.AddRecipient(recipientId++, id, unsent ? std::string() : fmt::format("{:08X}.env", rng.Below(~0u)),
                                unsent ? 0 : created + rng.Between(60, 3600), text, idwsOnly ? std::string() : text,
                                receiver->name);
            contactIds.insert(receiver->id);
            ++expected.inputReceipts;
        }
        if (migrated) {
            letter.receipts = static_cast<uint32_t>(receivers.size());
            expected.receipts += receivers.size();
        }

        ++expected.inputLetters;
        // The same order of questions as in the test that reads the store back; the three counts
        // together make up inputLetters.
        if (encrypted) {
            ++expected.encryptedSkipped;
        } else if (omitted) {
            ++expected.skippedFromOmittedFolders;
        } else {
            ++expected.totalLetters;
            if (kind == Kind::Draft) ++expected.drafts;
            // The letter is moved from here, so nothing after this line may read it.
            if (index < 32 || index % sampleStep == 0) expected.sample.push_back(std::move(letter));
        }
    }
    // Ends the transaction before the expectation is written, so that file appears only beside a
    // complete database.
    writer.Commit();
    expected.inputContactIds.assign(contactIds.begin(), contactIds.end());
    WriteExpected(expected, (dir / kExpectedFileName).string());
    return expected;
}

namespace {

// Empty fields between separators are kept, and an empty line gives no fields at all.
std::vector<std::string> Split(const std::string& line, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(line);
    while (std::getline(in, part, separator)) parts.push_back(part);
    // std::getline does not report an empty field after the last separator. Without this a letter
    // that has no attachments, whose line ends in a tab, would split into 11 fields and be refused
    // by ReadExpected.
    if (!line.empty() && line.back() == separator) parts.emplace_back();
    return parts;
}

std::string Join(const std::vector<std::string>& parts, char separator)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

} // namespace

// Writes one key=value pair per line, and the keys must match those in ReadExpected. Nothing is
// escaped, so texts may not contain tabs or line breaks, nor attachment names a '|'; the
// generator's word lists have none.
void WriteExpected(const ExpectedMigration& e, const std::string& path)
{
    std::ofstream out(path, std::ios::trunc);
    out << "input_letters=" << e.inputLetters << "\n"
        << "input_attachments=" << e.inputAttachments << "\n"
        << "input_receipts=" << e.inputReceipts << "\n"
        << "input_folders=" << e.inputFolders << "\n"
        << "total_letters=" << e.totalLetters << "\n"
        << "drafts=" << e.drafts << "\n"
        << "encrypted_skipped=" << e.encryptedSkipped << "\n"
        << "skipped_from_omitted_folders=" << e.skippedFromOmittedFolders << "\n"
        << "attachments=" << e.attachments << "\n"
        << "receipts=" << e.receipts << "\n"
        << "letters_with_text=" << e.lettersWithText << "\n"
        << "letters_in_attachment=" << e.lettersInAttachment << "\n"
        << "packed_letters=" << e.packedLetters << "\n"
        << "empty_bodies=" << e.emptyBodies << "\n"
        << "missing_files=" << e.missingFiles << "\n";
    for (const uint32_t id : e.inputContactIds) out << fmt::format("contact={:08X}\n", id);
    for (const auto& folder : e.folders) out << "folder=" << folder << "\n";
    // letter=old id, creation time, type, flags, folder, sender, reg number, subject,
    // text bytes, text hash, receipts, attachment names joined by '|'
    for (const auto& l : e.sample) {
        // Twelve fields in a fixed order, which ReadExpected takes by position: a new field has to
        // be added in both places, along with the expected count.
        out << fmt::format("letter={}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{:016x}\t{}\t{}\n", l.oldId, l.creationTime,
                           l.type, l.flags, l.folder, l.sender, l.regNumber, l.subject, l.textBytes, l.textHash,
                           l.receipts, Join(l.attachmentNames, '|'));
    }
    // One check at the end is enough, because a stream that failed to open or to write stays
    // failed.
    if (!out) throw std::runtime_error("Can not write " + path);
}

// The inverse of WriteExpected. Lines without '=' and unknown keys are passed over, and a count
// that does not appear keeps its default. A value that is not a number makes the std::stoul family
// throw.
ExpectedMigration ReadExpected(const std::string& path)
{
    std::ifstream in(path);
    if (!in) throw std::runtime_error("Can not read " + path);
    ExpectedMigration e;
    // Two maps because the counters differ in width and a pointer must match the type of its
    // field. The pointers lead into e, so a count is stored straight into the result.
    const std::map<std::string, uint64_t*> wide{
        {"input_letters", &e.inputLetters},   {"input_attachments", &e.inputAttachments},
        {"input_receipts", &e.inputReceipts}, {"input_folders", &e.inputFolders},
        {"attachments", &e.attachments},      {"receipts", &e.receipts}};
    const std::map<std::string, uint32_t*> narrow{
        {"total_letters", &e.totalLetters},         {"drafts", &e.drafts},
        {"encrypted_skipped", &e.encryptedSkipped}, {"skipped_from_omitted_folders", &e.skippedFromOmittedFolders},
        {"letters_with_text", &e.lettersWithText},  {"letters_in_attachment", &e.lettersInAttachment},
        {"packed_letters", &e.packedLetters},       {"empty_bodies", &e.emptyBodies},
        {"missing_files", &e.missingFiles}};
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first '=', so the value may contain further ones.
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (auto it = wide.find(key); it != wide.end()) {
            *it->second = std::stoull(value);
        } else if (auto it2 = narrow.find(key); it2 != narrow.end()) {
            *it2->second = static_cast<uint32_t>(std::stoul(value));
        } else if (key == "contact") {
            e.inputContactIds.push_back(static_cast<uint32_t>(std::stoul(value, nullptr, 16)));
        } else if (key == "folder") {
            e.folders.push_back(value);
        } else if (key == "letter") {
            const auto f = Split(value, '\t');
            if (f.size() != 12) throw std::runtime_error("Malformed letter line: " + line);
            ExpectedLetter l;
            l.oldId = static_cast<uint32_t>(std::stoul(f[0]));
            l.creationTime = std::stoll(f[1]);
            l.type = static_cast<uint32_t>(std::stoul(f[2]));
            l.flags = static_cast<uint32_t>(std::stoul(f[3]));
            l.folder = f[4];
            l.sender = f[5];
            l.regNumber = f[6];
            l.subject = f[7];
            l.textBytes = std::stoull(f[8]);
            // Written as 16 hex digits, hence base 16, as for the contact ids above; the other
            // numbers are decimal.
            l.textHash = std::stoull(f[9], nullptr, 16);
            l.receipts = static_cast<uint32_t>(std::stoul(f[10]));
            if (!f[11].empty()) l.attachmentNames = Split(f[11], '|');
            e.sample.push_back(std::move(l));
        }
    }
    return e;
}

} // namespace cv::test
