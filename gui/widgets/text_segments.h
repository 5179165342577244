// Splits outside text into plain, link and highlighted pieces and turns them
// into HTML in which only our own markup is live.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace cvgui {

struct TextSegment {
    QString text;
    QString target; // a link's target ("http…", "https…" or "mailto:…"); empty for text
    bool highlighted = false;

    bool isLink() const { return !target.isEmpty(); }
    bool operator==(const TextSegment& o) const
    {
        return text == o.text && target == o.target && highlighted == o.highlighted;
    }
};

class TextSegments {
public:
    // Web addresses first, then e-mail addresses in the text left between them.
    static QList<TextSegment> links(const QString& text);
    // Every case-insensitive occurrence of every non-empty term is highlighted.
    static QList<TextSegment> highlights(const QString& text, const QStringList& terms);
    static QString toHtml(const QList<TextSegment>& segments);
};

} // namespace cvgui
