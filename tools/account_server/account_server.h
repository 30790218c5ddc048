// The account service of a SIP server host, TCP port 8848: takes one request record per
// connection, answers it with a record of the same length and keeps a small account database.
// It is its own implementation of the records (it shares no code with the unit's module), so a
// test compares what both sides make of the same bytes.
//
// Records, numbers little-endian, texts NUL-padded:
//   short form (commands 1, 4), 28 bytes: command, 0 (the answer's state), account[16],
//     password as a number
//   checksummed form (2, 5, 6), 48 bytes: command, 0 / state, account[20], password[16],
//     checksum of bytes 0..43; command 3, 64 bytes: the same with new password[16] at 44 and
//     the checksum of bytes 0..59 at 60. Checksum: the byte sum times the shared factor.
// What the commands do here (the unit relies only on the states):
//   1 state 1 when the account exists, else 0
//   2 state 0 when account and password match, -2 no such account, -3 wrong password
//   3 change password: 0, -2 no such account, -3 wrong password, -4 database fault
//   4 delete the account when its password's number matches: 1 deleted, else 0
//   5 clear the account's registered locations: their number, -2, -3, -4 as for 3
//   6 restore the given default password: 0 restored, 1 created, -2 already so, -3 database fault
//   any checksummed request with a wrong checksum: -1, nothing changed.
//
// Start() opens the listening socket in the network namespace of the calling thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

constexpr uint32_t kAccountServerDefaultFactor = 0x5A17C3E9u;  // the unit's default setting

struct AccountServerConfig {
    unsigned short port = 8848;
    uint32_t factor = kAccountServerDefaultFactor;
};

// how the server answers (the unit's failure paths)
enum class AccountAnswerMode {
    Normal,       // the answer record, in one write
    Silent,       // no answer; the connection stays open until the client leaves
    CloseAtOnce,  // the connection is closed without an answer
    BadChecksum,  // the answer record with its checksum off by one
    Short,        // only the first short_len bytes of the answer, then close
};

struct AccountRequest {
    std::vector<uint8_t> bytes;   // the request as it arrived
    int cmd = 0;
    std::string account;
    std::string password;         // checksummed forms
    std::string new_password;     // command 3
    uint32_t password_number = 0; // short form
    bool checksum_ok = false;     // checksummed forms
    int32_t state = 0;            // the state answered
    std::vector<uint8_t> answer;  // the full answer record (before any fault of the mode)
};

class AccountServer {
public:
    explicit AccountServer(AccountServerConfig cfg = {});
    ~AccountServer();
    AccountServer(const AccountServer&) = delete;
    AccountServer& operator=(const AccountServer&) = delete;

    // listens in the calling thread's namespace and starts accepting; 0 or -1
    int Start();
    // closes every connection and stops
    void Stop();

    // -- the database
    void SetAccount(const std::string& account, const std::string& password, int locations = 0);
    void RemoveAccount(const std::string& account);
    bool HasAccount(const std::string& account) const;
    std::string Password(const std::string& account) const;
    int Locations(const std::string& account) const;
    // with a fault every change ends in the command's database error
    void SetDatabaseFault(bool on);

    // -- how the next answers go
    void SetMode(AccountAnswerMode mode, int short_len = 0);
    // the answer is sent delay_ms after the request arrived
    void SetDelay(int delay_ms);
    // the answer is written in pieces with gap_ms between them (1 = one write)
    void SetSplit(int pieces, int gap_ms);

    // -- what arrived
    int Connections() const;
    std::vector<AccountRequest> Received() const;
    // waits up to ms until count requests have arrived
    bool WaitForRequests(size_t count, int ms) const;
    void ClearReceived();

    // -- the records, the server's own way
    static uint32_t Checksum(const uint8_t* b, size_t n, uint32_t factor);
    // the record length of a command, 0 for an unknown one
    static int RecordLen(int cmd);
    // a one-line text of a request, passwords masked
    static std::string Describe(const AccountRequest& r);

private:
    struct Account {
        std::string password;
        int locations = 0;
    };
    void AcceptLoop();
    void Serve(int fd);
    bool ReadFull(int fd, uint8_t* b, size_t n, int ms);
    bool WaitStop(int ms);
    void Handle(AccountRequest* r);
    std::vector<uint8_t> PackAnswer(const AccountRequest& r) const;

    AccountServerConfig cfg_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::atomic<bool> run_{false};
    std::thread accept_thread_;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::map<std::string, Account> accounts_;
    bool db_fault_ = false;
    AccountAnswerMode mode_ = AccountAnswerMode::Normal;
    int short_len_ = 0;
    int delay_ms_ = 0;
    int pieces_ = 1;
    int gap_ms_ = 0;
    int connections_ = 0;
    std::vector<AccountRequest> received_;
    std::vector<std::thread> conn_threads_;
};
