// The schema files that declare messages, each reached through one of its messages.
#pragma once

#include <google/protobuf/descriptor.h>

#include <vector>

#include "api.pb.h"
#include "attachment.pb.h"
#include "contact.pb.h"
#include "encryption.pb.h"
#include "events.pb.h"
#include "letter.pb.h"
#include "mail_folder.pb.h"
#include "migration.pb.h"
#include "parameter.pb.h"
#include "receipt.pb.h"

namespace cvtest {

// Returns the list by value, so a caller can append to it, as the schema tests do with the service
// file. The pointers belong to the generated descriptor pool and must not be deleted. A new schema
// file with messages needs a line here; one without messages has to be found another way.
inline std::vector<const google::protobuf::FileDescriptor*> MessageFiles()
{
    return {
        corvane_api::GetByIdRequest::descriptor()->file(),
        corvane_api::Attachment::descriptor()->file(),
        corvane_api::Contact::descriptor()->file(),
        corvane_api::DbCryptData::descriptor()->file(),
        corvane_api::Event::descriptor()->file(),
        corvane_api::Letter::descriptor()->file(),
        corvane_api::MailFolder::descriptor()->file(),
        corvane_api::StartMigrationRequest::descriptor()->file(),
        corvane_api::ParameterValueRequest::descriptor()->file(),
        corvane_api::Receipt::descriptor()->file(),
    };
}

} // namespace cvtest
