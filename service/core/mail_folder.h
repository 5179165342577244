/*
 * Holds mail folders in memory as a tree in which each node has a fixed id, type and name and
 * shares ownership of its children.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mail_folder.pb.h"

namespace cv {

using corvane_api::MailFolderType;

// A node of the folder tree. Only the store knows a folder's parent.
class MailFolder {
public:
    explicit MailFolder(uint32_t id) : id_(id) {}
    MailFolder(uint32_t id, MailFolderType type) : id_(id), type_(type) {}
    MailFolder(uint32_t id, MailFolderType type, std::string name) : id_(id), type_(type), name_(std::move(name)) {}

    uint32_t GetId() const { return id_; }
    MailFolderType GetType() const { return type_; }
    const std::string& GetName() const { return name_; }
    const std::vector<std::shared_ptr<MailFolder>>& GetChildren() const { return children_; }
    // Appends without checking for null, duplicates or cycles. A folder placed below itself would
    // never be freed, since the shared pointers would keep each other alive.
    void AddChild(std::shared_ptr<MailFolder> child) { children_.push_back(std::move(child)); }

private:
    uint32_t id_;
    // The type a folder gets when it is built from an id alone.
    MailFolderType type_ = corvane_api::INBOX_FOLDER;
    std::string name_;
    std::vector<std::shared_ptr<MailFolder>> children_;
};

} // namespace cv
