// A full-window page over one long run of the service: the progress view, the
// start on the first show, the cancel question and the leaving at the finish.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>

#include "home/model/route.h"
#include "home/service/page_boxes.h"
#include "home/service/progress_window_builder.h"

class QVBoxLayout;

namespace cvgui {

// A column filling the page edge to edge.
QVBoxLayout* pageColumn(QWidget* page);

class RunProgressPage : public QWidget {
    Q_OBJECT
public:
    ProgressView* progressView() const { return view_; }
    const PageBoxes& boxes() const { return boxes_; }

protected:
    // What the cancel button logs and asks, and where a confirmed stop leads.
    struct Cancel {
        QString log;
        QString question;
        RouteInfo leaveTo;
    };

    RunProgressPage(ChangeWindow changeWindow, Cancel cancel, QWidget* parent);
    // Builds the view filling the page.
    void buildView(const ProgressWindowBuilder& builder, const QString& title, qint64 completed, qint64 total);
    void showEvent(QShowEvent* event) override;
    // Starts the run unless the service already runs it.
    virtual void startRun() = 0;
    virtual void stopRun(const std::function<void()>& after) = 0;
    // The run finished well: the open box goes and the page leaves.
    void finish(RouteOptions options);

    PageBoxes boxes_;
    ProgressView* view_ = nullptr;

private:
    void onCancelPressed();

    Cancel cancel_;
    bool startTried_ = false;
};

} // namespace cvgui
