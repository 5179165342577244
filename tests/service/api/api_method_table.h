// Every method of the service with what the gate and a fresh store make of a
// request at its defaults.
#pragma once

#include <grpcpp/grpcpp.h>

#include <string>
#include <vector>

namespace cv::apitest {

// Gives tests one row for each unary method listed: the bare method name, whether the gate lets it
// through during an error status, and the status code a default request gets on a fresh store.
// UnaryMethods hands out the rows and MethodPath turns a row's name into a call path, so a loop
// over the table can drive the service without a typed stub call per method. The table is fixed
// data, so it has to be edited along with the service when methods or their answers change.
struct MethodCase {
    // Bare name, case-sensitive, because it becomes the end of the call path. A name the service
    // does not have is answered UNIMPLEMENTED, which is also the code expected of RemoveLetter.
    const char* name;
    bool always_allowed;    // answered also while the status is an error
    grpc::StatusCode fresh; // answer to a default request on a fresh store
};

using grpc::StatusCode;

// In service order; SubscribeToEventsViaFuncCallback (39, streaming) and
// StopCore (41, ends the service) are driven separately.
inline const std::vector<MethodCase>& UnaryMethods()
{
    // Built on the first call, which the language makes thread-safe, and kept to the end of the
    // program, so the returned reference stays valid. The numbers above count from zero:
    // UpdateParameterValue is 38 in the service and index 38 here, but
    // UnsubscribeFromEventsViaFuncCallback is 40 there and index 39 here, so an index is not a
    // service number.
    static const std::vector<MethodCase> methods = {
        {"GetMailFolders", true, StatusCode::OK},
        {"GetMailFoldersTypeForCreateFolder", false, StatusCode::OK},
        {"CreateMailFolder", false, StatusCode::OK},
        {"RemoveMailFolder", false, StatusCode::OK},
        {"RenameMailFolder", false, StatusCode::OK},
        {"GetMailFolderPredefinedType", false, StatusCode::OK},
        {"ClearMailFolder", false, StatusCode::OK},
        {"MoveMailFolder", false, StatusCode::OK},
        {"GetMailFoldersTypeForMoveFolder", false, StatusCode::OK},
        {"GetUserDefinedMailFoldersCount", false, StatusCode::OK},
        {"GetLetters", false, StatusCode::OK},
        {"GetLettersCount", false, StatusCode::OK},
        {"GetAllLettersCount", false, StatusCode::OK},
        {"GetLetterFlags", false, StatusCode::OK},
        {"GetLetter", false, StatusCode::OK},
        {"SaveLetter", false, StatusCode::OK},
        {"SendLetter", false, StatusCode::OK},
        {"RemoveLetter", false, StatusCode::UNIMPLEMENTED},
        {"GetMailFoldersTypeForMoveLetters", false, StatusCode::OK},
        {"GetMailFoldersTypeForMoveLetterWithCheckType", false, StatusCode::OK},
        {"MoveLetterToMailFolder", false, StatusCode::ABORTED},
        {"MoveLetterToMailFolderAndHandleResponse", false, StatusCode::OK},
        {"MoveAllLettersToMailFolder", false, StatusCode::OK},
        {"MoveSelectedLettersToMailFolder", false, StatusCode::OK},
        {"MarkLetterAsRead", false, StatusCode::ABORTED},
        {"GetLetterReceipts", false, StatusCode::OK},
        {"GetReceipt", false, StatusCode::OK},
        {"GetContacts", false, StatusCode::OK},
        {"GetContact", false, StatusCode::ABORTED},
        {"GetSelfContact", true, StatusCode::OK},
        {"GetLetterAttachments", false, StatusCode::OK},
        {"DuplicateLetterAttachments", false, StatusCode::ABORTED},
        {"GetAttachment", false, StatusCode::ABORTED},
        {"CreateAttachment", false, StatusCode::ABORTED},
        {"RemoveAttachment", false, StatusCode::ABORTED},
        {"ExportAttachment", false, StatusCode::ABORTED},
        {"ExportAttachmentToFile", false, StatusCode::ABORTED},
        {"GetParameterValue", false, StatusCode::OK},
        {"UpdateParameterValue", false, StatusCode::ABORTED},
        {"UnsubscribeFromEventsViaFuncCallback", true, StatusCode::OK},
        {"GetWorkDir", true, StatusCode::OK},
        {"SetLogLevel", true, StatusCode::OK},
        {"GetStatus", true, StatusCode::OK},
        {"GetMaxLenLetterMessage", true, StatusCode::OK},
        {"GetMigrationProcessState", false, StatusCode::OK},
        {"GetMigrationStageInfo", false, StatusCode::OK},
        {"GetMigrationStatistics", false, StatusCode::OK},
        {"StartMigration", false, StatusCode::OK},
        {"StopMigration", false, StatusCode::OK},
        {"EncryptLetter", false, StatusCode::ABORTED},
        {"DecryptLetter", false, StatusCode::ABORTED},
        {"GetMassEncryptionProcessState", false, StatusCode::OK},
        {"GetMassEncryptionProcessInfo", false, StatusCode::OK},
        {"GetMassEncryptionStatistics", false, StatusCode::OK},
        {"StartEncryption", false, StatusCode::OK},
        {"StartDecryption", false, StatusCode::OK},
        {"StopEncryption", false, StatusCode::OK},
    };
    return methods;
}

// Joins the full service name and the method: GetStatus gives
// /corvane_api.CorvaneApiService/GetStatus. The name must come without a slash of its own.
inline std::string MethodPath(const std::string& name)
{
    return "/corvane_api.CorvaneApiService/" + name;
}

} // namespace cv::apitest
