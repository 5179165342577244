/*
 * Cuts text into segments and renders segments as HTML. links() runs two passes through splitBy(),
 * and highlights() marks characters and groups them into runs; both return segments in text order
 * for toHtml(). Escaping happens only in toHtml(), so the segments themselves carry raw text.
 */
#include "widgets/text_segments.h"

#include <QRegularExpression>

#include "theme/theme.h"

namespace cvgui {
namespace {

const QRegularExpression& webPattern()
{
    // Compiled on the first call and reused afterwards.
    static const QRegularExpression re(QStringLiteral(R"((?:https?://|www\.)[^\s/$.?#].\S*)"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression& mailPattern()
{
    static const QRegularExpression re(QStringLiteral(R"((?:mailto:)?[a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,})"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

bool startsWithScheme(const QString& s)
{
    return s.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           s.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

void appendText(QList<TextSegment>& out, const QString& text)
{
    // Adjacent matches leave empty text between them, which would otherwise become empty segments.
    // Plain text joins a plain predecessor, so a full stop split off a link merges with what
    // follows it.
    if (text.isEmpty()) return;
    if (!out.isEmpty() && !out.last().isLink() && !out.last().highlighted) {
        out.last().text += text;
    } else {
        out.append(TextSegment{text, {}, false});
    }
}

// Splits text by pattern: the text between matches is appended as plain
// text, each match is handed to addMatch.
template <typename AddMatch>
void splitBy(const QString& text, const QRegularExpression& re, AddMatch addMatch, QList<TextSegment>& out)
{
    qsizetype pos = 0;
    for (QRegularExpressionMatchIterator it = re.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        appendText(out, text.mid(pos, m.capturedStart(0) - pos));
        addMatch(m.captured(0), out);
        pos = m.capturedEnd(0);
    }
    appendText(out, text.mid(pos));
}

} // namespace

QList<TextSegment> TextSegments::links(const QString& text)
{
    // Web links come out first so that an @ inside one is not taken for an e-mail address; the
    // second pass searches only the plain segments.
    QList<TextSegment> web;
    splitBy(
        text, webPattern(),
        [](QString found, QList<TextSegment>& out) {
            QString tail;
            // A final full stop is taken as the end of the sentence, so it leaves the link and
            // returns as plain text.
            if (found.endsWith(QLatin1Char('.'))) {
                found.chop(1);
                tail = QStringLiteral(".");
            }
            const QString target = startsWithScheme(found) ? found : QStringLiteral("http://") + found;
            out.append(TextSegment{target, target, false});
            appendText(out, tail);
        },
        web);

    QList<TextSegment> out;
    for (const TextSegment& seg : web) {
        if (seg.isLink()) {
            out.append(seg);
            continue;
        }
        splitBy(
            seg.text, mailPattern(),
            [](const QString& found, QList<TextSegment>& o) {
                QString address = found;
                if (address.startsWith(QLatin1String("mailto:"), Qt::CaseInsensitive)) address = address.mid(7);
                o.append(TextSegment{address, QStringLiteral("mailto:") + address, false});
            },
            out);
    }
    return out;
}

QList<TextSegment> TextSegments::highlights(const QString& text, const QStringList& terms)
{
    // One flag per UTF-16 unit, so overlapping matches and terms simply merge.
    QList<bool> marked(text.size(), false);
    for (const QString& term : terms) {
        if (term.isEmpty()) continue;
        qsizetype from = 0;
        while (true) {
            const qsizetype at = text.indexOf(term, from, Qt::CaseInsensitive);
            if (at < 0) break;
            for (qsizetype i = at; i < at + term.size() && i < text.size(); ++i) marked[i] = true;
            // Moving on by one character finds overlapping matches: "ana" in "banana" is found at
            // 1 and 3, which gives plain "b" and highlighted "anana".
            from = at + 1;
        }
    }
    QList<TextSegment> out;
    qsizetype start = 0;
    // The step to i == text.size() closes the last run; empty text never enters the loop and gives
    // an empty list.
    for (qsizetype i = 1; i <= text.size(); ++i) {
        if (i == text.size() || marked[i] != marked[start]) {
            out.append(TextSegment{text.mid(start, i - start), {}, marked[start]});
            start = i;
        }
    }
    return out;
}

QString TextSegments::toHtml(const QList<TextSegment>& segments)
{
    auto escape = [](const QString& s) {
        QString e = s.toHtmlEscaped();
        // After the escaping, or the tag itself would be escaped and shown as text.
        e.replace(QLatin1Char('\n'), QLatin1String("<br>"));
        return e;
    };
    // pre-wrap keeps runs of spaces, which HTML would otherwise collapse.
    QString html = QStringLiteral("<span style=\"white-space:pre-wrap\">");
    const QString accent = QColor::fromRgba(Colors::kAccent).name();
    const QString highlight = QColor::fromRgba(Colors::kSearchHighlight).name();
    for (const TextSegment& seg : segments) {
        if (seg.isLink()) {
            // One arg() call with all three values replaces them in a single pass, so a "%1"
            // within the text or target is left alone.
            html += QStringLiteral("<a href=\"%1\" style=\"color:%2\">%3</a>")
                        .arg(seg.target.toHtmlEscaped(), accent, escape(seg.text));
        } else if (seg.highlighted) {
            html += QStringLiteral("<span style=\"background-color:%1\">%2</span>").arg(highlight, escape(seg.text));
        } else {
            html += escape(seg.text);
        }
    }
    html += QStringLiteral("</span>");
    return html;
}

} // namespace cvgui
