// Values of the facade as short texts, so a table can hold them.
#pragma once

#include <google/protobuf/generated_enum_util.h>

#include <QStringList>

#include "api/corvane_api.h"

namespace cvtest {

// Turns facade values into short texts, so a test table can hold the expected result as a string
// whatever type a call returns. Scalars, protobuf enums and records have their own overloads, and
// the list template wraps the texts of its items in brackets. Folders recurse into their children.
inline QString Show(const QString& v)
{
    return v;
}
inline QString Show(bool v)
{
    return v ? QStringLiteral("true") : QStringLiteral("false");
}
inline QString Show(quint32 v)
{
    return QString::number(v);
}
inline QString Show(int v)
{
    return QString::number(v);
}
// The enable_if removes this template for types that are not protobuf enums, so it does not
// compete with the other overloads.
template <typename E, typename = std::enable_if_t<google::protobuf::is_proto_enum<E>::value>>
QString Show(E v)
{
    return cvgui::enumName(v);
}
// As a non-template it wins over the list template below and joins without a space: [1,2], not [1,
// 2].
inline QString Show(const QList<int>& v)
{
    QStringList parts;
    for (int n : v) parts.append(QString::number(n));
    return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
}
// Children follow in braces, and a folder without children gets none. Type and name go into one
// arg call, so a name that contains %1 is not replaced in turn.
inline QString Show(const cvgui::MailFolder& f)
{
    QStringList children;
    for (const auto& c : f.children()) children.append(Show(c));
    return QStringLiteral("%1:%2:%3").arg(f.id()).arg(cvgui::enumName(f.type()), f.name()) +
           (children.isEmpty() ? QString() : QLatin1Char('{') + children.join(QLatin1Char(',')) + QLatin1Char('}'));
}
inline QString Show(const cvgui::Letter& l)
{
    return QStringLiteral("letter %1 '%2'").arg(l.id()).arg(l.subject());
}
inline QString Show(const cvgui::Contact& c)
{
    return QStringLiteral("%1 '%2'%3")
        .arg(c.id())
        .arg(c.name(), c.isRemoved() ? QStringLiteral(" removed") : QString());
}
inline QString Show(const cvgui::Attachment& a)
{
    return QStringLiteral("attachment %1 '%2' %3").arg(a.id()).arg(a.name()).arg(a.size());
}
inline QString Show(const cvgui::Receipt& r)
{
    return QStringLiteral("receipt %1 %2").arg(r.id()).arg(cvgui::enumName(r.type()));
}
inline QString Show(const cvgui::MigrationStageData& d)
{
    return QStringLiteral("stage %1 %2/%3").arg(d.stageTag()).arg(d.completedSteps()).arg(d.totalSteps());
}
inline QString Show(const cvgui::MigrationStatistics& s)
{
    return QStringLiteral("%1 %2 %3 %4")
        .arg(s.totalLetters())
        .arg(s.drafts())
        .arg(s.encryptedSkipped())
        .arg(s.skippedFromOmittedFolders());
}
inline QString Show(const cvgui::EncryptionStageData& d)
{
    return QStringLiteral("%1/%2").arg(d.completedSteps()).arg(d.totalSteps());
}
inline QString Show(const cvgui::EncryptionStatistics& s)
{
    return QString::number(s.successfullyProcessedLetters());
}
// Overloads for cvgui types must stand above this template: argument-dependent lookup searches
// cvgui, not cvtest, so a later one would not be found.
template <typename T>
QString Show(const QList<T>& list)
{
    QStringList parts;
    for (const T& item : list) parts.append(Show(item));
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

} // namespace cvtest
