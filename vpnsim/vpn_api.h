// Binary interface of libvpn_api.so: the tables its four entries return, the
// records passed through them, return codes and VPN event codes.
// Shared by the service (which loads the library at run time) and vpnsim (our
// own implementation of the library). Plain C layout; every table slot is a
// function pointer at a fixed offset, so unused slots are kept as reserved.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Return codes -----------------------------------------------------------

// Result of most table calls. `message` is owned by the library, NUL-terminated
// and stays valid for the life of the process (never freed by the caller).
typedef struct CorvaneApiReturnCode {
    uint32_t code;
    const char* message;
} CorvaneApiReturnCode;

enum {
    kVpnOk = 0,
    kVpnErrInvalidArgument = 0x10001,
    kVpnErrNotFound = 0x10002,
    kVpnErrBusy = 0x10003, // transient: the caller retries later
    kVpnErrIo = 0x10004,
    kVpnErrCorruptEnvelope = 0x10005,
    kVpnErrUnsupportedVersion = 0x10006,
    kVpnErrNoNetwork = 0x10007, // network directory or own node unavailable
    kVpnErrKeysAbsent = 0x10008,
    kVpnErrVpnStopped = 0x10009,
    kVpnErrDecryption = 0x1000A, // wrong key, crypt data that does not match, or tampered data
    kVpnErrInternal = 0x1000B,
};

// ---- VPN table --------------------------------------------------------------

// Events delivered to subscribers, on a thread of the library.
enum {
    kVpnEventVpnStopped = 1,
    kVpnEventKeysAvailable = 2,
    kVpnEventKeysRemoved = 3,
    kVpnEventVpnRunning = 4,
    kVpnEventVpnLost = 5, // VPN stopped: the own node left the network
    kVpnEventNodesChanged = 6,
};

// Answer of GetVpnState: non-zero bytes mean "yes".
typedef struct VpnState {
    uint8_t keys_present;
    uint8_t vpn_running;
} VpnState;

enum { kVpnNodeContact = 0x8000 }; // flag bit: the node is a mail contact

// One node; filled and owned by the library, given back with FreeNodes.
typedef struct VpnNode {
    const char* name; // NUL-terminated, UTF-8
    uint32_t id;
    uint32_t reserved0;
    uint16_t flags; // kVpnNodeContact
    uint8_t reserved1[6];
} VpnNode;

typedef void (*VpnEventCallback)(void* context, uint32_t event);

typedef struct VpnApi {
    void* reserved0[9];
    // 0 when `state` was filled.
    int (*GetVpnState)(VpnState* state); // +72
    void* reserved1[2];
    // All nodes of the network, the own node among them.
    CorvaneApiReturnCode (*GetNodesList)(VpnNode** nodes, uint64_t* count); // +96
    void* reserved2[2];
    CorvaneApiReturnCode (*GetOwnNodeInfo)(VpnNode** node); // +120
    void* reserved3[1];
    // Gives back what GetNodesList (count records) or GetOwnNodeInfo (count 1) handed out.
    void (*FreeNodes)(VpnNode* nodes, uint64_t count); // +136
    void* reserved4[17];
    // One subscription per context; the callback runs on the library's event thread.
    CorvaneApiReturnCode (*SubscribeToEvents)(void* context, VpnEventCallback callback); // +280
    // Waits for a running callback of this context; no callback after it returns.
    CorvaneApiReturnCode (*UnsubscribeFromEvents)(void* context); // +288
} VpnApi;

// ---- Mail table -------------------------------------------------------------

enum {
    kVpnEnvelopeLetters = 0,
    kVpnEnvelopeReceipts = 1,
};

// Receiver kinds (32-bit each in the records).
enum {
    kVpnRecipientTo = 0,
    kVpnRecipientCopy = 1,
    kVpnRecipientHidden = 2,
};
typedef int32_t VpnCorvaneRecipientType;

// Receipt kinds on the wire.
enum {
    kVpnReceiptDelivered = 1,
    kVpnReceiptRead = 2,
    kVpnReceiptNotDelivered = 6,
    kVpnReceiptOther = 255,
};

// Letter handed to PackLetterEnvelope; texts NUL-terminated, Windows-1251,
// owned by the caller for the length of the call.
typedef struct LetterRequest {
    uint32_t sender;
    uint32_t padding0;
    const uint32_t* receiver_ids;
    const VpnCorvaneRecipientType* receiver_types;
    uint64_t receiver_count;
    const char* reg_number;
    const char* subject;
    const char* message;
    int64_t created; // seconds since the epoch
    int64_t sent;    // seconds since the epoch
    const char* const* attachment_paths;
    const char* const* attachment_names; // Windows-1251
    uint64_t attachment_count;
} LetterRequest;

// Unpacked letter, owned by the library, given back with FreeLetter. Same
// layout as LetterRequest. The receiving node comes first among the receivers.
typedef struct LetterData {
    uint32_t sender;
    uint32_t padding0;
    uint32_t* receiver_ids;
    VpnCorvaneRecipientType* receiver_types;
    uint64_t receiver_count;
    char* reg_number;
    char* subject;
    char* message;
    int64_t created;
    int64_t sent;
    char** attachment_paths; // files written into the unpack's output directory
    char** attachment_names;
    uint64_t attachment_count;
} LetterData;

typedef struct ReceiptRequest {
    uint32_t sender;
    uint32_t receiver;
    uint8_t kind; // kVpnReceipt*
    uint8_t padding0[7];
    const char* letter_envelope; // name of the letter envelope answered
    int64_t date;                // seconds since the epoch
} ReceiptRequest;

// Unpacked receipt, owned by the library, given back with FreeReceipt.
typedef struct ReceiptData {
    uint32_t sender;
    uint32_t receiver;
    uint8_t kind;
    uint8_t padding0[7];
    char* letter_envelope;
    int64_t date;
} ReceiptData;

typedef struct OrvkCorvaneApi {
    // Names of the envelopes waiting for the own node; the caller frees every
    // name and the array with free(). Returns a code (kVpnOk on success).
    uint32_t (*GetEnvelopes)(uint32_t kind, char*** names, uint64_t* count); // +0
    CorvaneApiReturnCode (*RemoveEnvelope)(const char* name);                // +8
    CorvaneApiReturnCode (*UnpackLetterEnvelope)(const char* name, const char* output_dir,
                                                 LetterData** letter);                      // +16
    CorvaneApiReturnCode (*UnpackReceiptEnvelope)(const char* name, ReceiptData** receipt); // +24
    // One envelope name per receiver, in request order (empty for a receiver not
    // in the network); the caller frees every name and the array with free().
    CorvaneApiReturnCode (*PackLetterEnvelope)(const LetterRequest* request, char*** names,
                                               uint64_t* count); // +32
    // The caller frees the name with free().
    CorvaneApiReturnCode (*PackReceiptEnvelope)(const ReceiptRequest* request, char** name); // +40
    void (*FreeLetter)(LetterData* letter);                                                  // +48
    void (*FreeReceipt)(ReceiptData* receipt);                                               // +56
} OrvkCorvaneApi;

// ---- Encryption table -------------------------------------------------------

// Buffer allocated by the library; released only with FreeBlob.
typedef struct EncryptionBlob {
    uint8_t* data;
    uint64_t size;
} EncryptionBlob;

// Input buffer owned by the caller for the length of the call (same layout).
typedef struct EncryptionData {
    const uint8_t* data;
    uint64_t size;
} EncryptionData;

typedef struct EncryptionApi {
    // Encrypts the file in place; *crypt_data receives what decryption needs.
    CorvaneApiReturnCode (*EncryptFile)(uint32_t node_id, const char* path,
                                        EncryptionBlob** crypt_data); // +0
    CorvaneApiReturnCode (*DecryptFile)(uint32_t node_id, const char* path,
                                        const EncryptionData* crypt_data); // +8
    CorvaneApiReturnCode (*EncryptText)(uint32_t node_id, const EncryptionData* text, EncryptionBlob** cipher,
                                        EncryptionBlob** crypt_data); // +16
    CorvaneApiReturnCode (*DecryptText)(uint32_t node_id, const EncryptionData* cipher, EncryptionBlob** text,
                                        const EncryptionData* crypt_data); // +24
    void (*FreeBlob)(EncryptionBlob* blob);                                // +32; accepts null
} EncryptionApi;

// ---- Entries of the library -------------------------------------------------

typedef VpnApi* (*GetVpnApiFunc)(void);
typedef OrvkCorvaneApi* (*GetCorvaneApiFunc)(void);
typedef EncryptionApi* (*GetEncryptionApiFunc)(void);
typedef int32_t (*GetCorvaneApiVersionFunc)(void);

VpnApi* GetVpnApi(void);
OrvkCorvaneApi* GetCorvaneApi(void);
EncryptionApi* GetEncryptionApi(void);
int32_t GetCorvaneApiVersion(void); // at least 1

#ifdef __cplusplus
} // extern "C"

static_assert(sizeof(void*) == 8, "the library's records assume a 64-bit platform");
static_assert(sizeof(CorvaneApiReturnCode) == 16);
static_assert(sizeof(VpnState) == 2);
static_assert(sizeof(VpnNode) == 24 && offsetof(VpnNode, id) == 8 && offsetof(VpnNode, flags) == 16);
static_assert(offsetof(VpnApi, GetVpnState) == 72);
static_assert(offsetof(VpnApi, GetNodesList) == 96);
static_assert(offsetof(VpnApi, GetOwnNodeInfo) == 120);
static_assert(offsetof(VpnApi, FreeNodes) == 136);
static_assert(offsetof(VpnApi, SubscribeToEvents) == 280);
static_assert(offsetof(VpnApi, UnsubscribeFromEvents) == 288);
static_assert(offsetof(OrvkCorvaneApi, GetEnvelopes) == 0);
static_assert(offsetof(OrvkCorvaneApi, RemoveEnvelope) == 8);
static_assert(offsetof(OrvkCorvaneApi, UnpackLetterEnvelope) == 16);
static_assert(offsetof(OrvkCorvaneApi, UnpackReceiptEnvelope) == 24);
static_assert(offsetof(OrvkCorvaneApi, PackLetterEnvelope) == 32);
static_assert(offsetof(OrvkCorvaneApi, PackReceiptEnvelope) == 40);
static_assert(offsetof(OrvkCorvaneApi, FreeLetter) == 48);
static_assert(offsetof(OrvkCorvaneApi, FreeReceipt) == 56);
static_assert(offsetof(EncryptionApi, EncryptFile) == 0);
static_assert(offsetof(EncryptionApi, DecryptFile) == 8);
static_assert(offsetof(EncryptionApi, EncryptText) == 16);
static_assert(offsetof(EncryptionApi, DecryptText) == 24);
static_assert(offsetof(EncryptionApi, FreeBlob) == 32);
static_assert(sizeof(EncryptionBlob) == 16 && offsetof(EncryptionBlob, size) == 8);
static_assert(sizeof(EncryptionData) == 16 && offsetof(EncryptionData, size) == 8);
static_assert(sizeof(LetterRequest) == 96 && sizeof(LetterData) == 96);
static_assert(offsetof(LetterRequest, receiver_ids) == 8 && offsetof(LetterData, receiver_ids) == 8);
static_assert(offsetof(LetterRequest, receiver_count) == 24 && offsetof(LetterData, receiver_count) == 24);
static_assert(offsetof(LetterRequest, reg_number) == 32 && offsetof(LetterData, reg_number) == 32);
static_assert(offsetof(LetterRequest, created) == 56 && offsetof(LetterData, created) == 56);
static_assert(offsetof(LetterRequest, attachment_paths) == 72 && offsetof(LetterData, attachment_paths) == 72);
static_assert(offsetof(LetterRequest, attachment_count) == 88 && offsetof(LetterData, attachment_count) == 88);
static_assert(sizeof(ReceiptRequest) == 32 && sizeof(ReceiptData) == 32);
static_assert(offsetof(ReceiptRequest, kind) == 8 && offsetof(ReceiptData, kind) == 8);
static_assert(offsetof(ReceiptRequest, letter_envelope) == 16 && offsetof(ReceiptData, letter_envelope) == 16);
static_assert(offsetof(ReceiptRequest, date) == 24 && offsetof(ReceiptData, date) == 24);
#endif
