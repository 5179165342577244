// A folder of generated letters answered by FakeService: GetLettersCount
// gives the count, GetLetters the letters at the asked positions (letter id =
// position + 1), GetLetter the letter with its body.
#pragma once

#include <QTemporaryDir>

#include <functional>
#include <memory>

#include "fake_service.h"
#include "tools/prefs.h"

namespace cvgui::testing {

class FakeLetters {
public:
    explicit FakeLetters(cvtest::FakeService& fake, int count = 0) : fake_(fake), count_(count)
    {
        fake_.on("GetLettersCount", [this](const corvane_api::LettersFilterRequest&) {
            corvane_api::LettersCountResponse response;
            response.set_is_operation_successful(true);
            response.set_count(static_cast<uint32_t>(count_));
            return response;
        });
        fake_.on("GetLetters", [this](const corvane_api::GetLettersRequest& request) {
            corvane_api::LetterList list;
            const int end = std::min<int>(available_ >= 0 ? available_ : count_,
                                          static_cast<int>(request.letters_start_number() + request.letters_count()));
            for (int i = static_cast<int>(request.letters_start_number()); i < end; ++i) *list.add_items() = letter(i);
            return list;
        });
        fake_.on("GetLetter", [this](const corvane_api::GetByIdRequest& request) {
            corvane_api::Letter l = letter(static_cast<int>(request.id()) - 1);
            l.set_id(request.id());
            l.set_message("Текст письма " + std::to_string(request.id()));
            return l;
        });
        fake_.on("MarkLetterAsRead", [](const corvane_api::MarkLetterAsReadRequest&) {});
    }

    void setCount(int count) { count_ = count; }
    // Pages end here (as when the folder shrank after counting); -1: at count.
    void setAvailable(int available) { available_ = available; }
    // Changes how the letter at a position is made.
    std::function<void(int position, corvane_api::Letter&)> decorate;

    corvane_api::Letter letter(int position) const
    {
        corvane_api::Letter l;
        l.set_id(static_cast<uint32_t>(position + 1));
        l.set_type(corvane_api::LETTER_INCOMING);
        l.set_subject("Письмо " + std::to_string(position));
        l.set_reg_number(std::to_string(1000 + position));
        l.set_creation_date_time(1700000000u + static_cast<uint32_t>(position) * 60u);
        l.set_mail_folder_id(1);
        if (decorate) decorate(position, l);
        return l;
    }

    // (offset, count) of every GetLetters call so far.
    std::vector<std::pair<int, int>> pages() const
    {
        std::vector<std::pair<int, int>> out;
        for (const auto& call : fake_.calls()) {
            if (call.method != "GetLetters") continue;
            const auto r = call.requestAs<corvane_api::GetLettersRequest>();
            out.emplace_back(static_cast<int>(r.letters_start_number()), static_cast<int>(r.letters_count()));
        }
        return out;
    }

private:
    cvtest::FakeService& fake_;
    int count_;
    int available_ = -1;
};

// Preferences in a private directory for the test's lifetime.
class ScopedPrefs {
public:
    ScopedPrefs()
    {
        Prefs::instance().resetForTesting();
        Prefs::instance().init(dir_.path());
    }
    ~ScopedPrefs() { Prefs::instance().resetForTesting(); }

private:
    QTemporaryDir dir_;
};

} // namespace cvgui::testing
