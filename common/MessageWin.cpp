// Message: the receiver window, the lock-mode thread and the debug-mode event (Win32 part).
#include "common/Message.h"

#include <pthread.h>
#include <wtsapi32.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "common/Log.h"
#include "common/Os.h"
#include "common/Tool.h"
#include "common/win/Handles.h"

namespace {

constexpr char kModuleName[] = "Message";
constexpr DWORD kWindowStyle = 8;
constexpr DWORD kLockRoundPauseMs = 50;
// While a hold it acted on lasts, or a handler runs, the lock-mode thread probes the other
// mutexes in steps this short, so that a hold that begins meanwhile is found early in its time.
constexpr DWORD kLockWatchStepMs = 10;
// A hold is watched until it ends; this only keeps a mutex that somebody holds for ever from
// being one instruction for ever. Far beyond a sender's 200 ms, so that a sender a busy machine
// wakes late is still one instruction.
constexpr DWORD kLockWatchLimitMs = 2000;
// A second receiver's probe holds a mutex for an instant, a sender for 200 ms. A held mutex is
// confirmed by waiting for it: the other receiver's probe lets it go at once (the wait obtains it
// and ends early), while a sender's hold outlasts the wait. Short beside the hold, so that a hold
// found late in a round is still confirmed while it lasts.
constexpr DWORD kLockConfirmWaitMs = 15;
// Instructions found while a handler runs wait for it in the order found. A handler that never
// returns must not let them pile up without end: past this many, further holds are dropped, each
// with a warning. Suicide takes no place here: it goes first and is never dropped.
constexpr size_t kLockPendingMax = 16;
constexpr DWORD kStartPauseMs = 500;
constexpr size_t kMutexNameMax = 511;

using Handler = void (*)();

struct MessageState {
    std::atomic<Handler> startFunction{nullptr};
    std::atomic<Handler> stopFunction{nullptr};
    std::atomic<Handler> restartFunction{nullptr};
    std::atomic<Handler> finalFunction{nullptr};
    std::atomic<std::atomic<uint8_t>*> switchedOutFlag{nullptr};
    std::atomic<bool> suicideReceived{false};
    std::atomic<uint64_t> lockModeIdleRounds{0};
    std::atomic<DWORD> watchStallMs{0};  // set by tests only
    std::atomic<HANDLE> debugEvent{nullptr};
};

MessageState gState;

struct FreeDeleter {
    void operator()(void* block) const { std::free(block); }
};
using UniqueText = std::unique_ptr<char, FreeDeleter>;

// Start, Stop and Restart act alike in both receivers; only their texts differ.
struct ControlInstruction {
    const char* instruction;
    std::atomic<Handler>* function;
    const char* executeText;
    const char* missingText;
    const char* lockModeText;
};

const ControlInstruction kControlInstructions[] = {
    {kInstructionStart, &gState.startFunction, "Execute start function", "No start function",
     "Recivie start message"},
    {kInstructionStop, &gState.stopFunction, "Execute stop function", "No stop function",
     "Recivie stop message"},
    {kInstructionRestart, &gState.restartFunction, "Execute restart function",
     "No restart function", "Recivie restart message"},
};

const ControlInstruction* findControlInstruction(const char* instruction) {
    for (const ControlInstruction& row : kControlInstructions) {
        if (std::strcmp(row.instruction, instruction) == 0) {
            return &row;
        }
    }
    return nullptr;
}

void runControlFunction(const ControlInstruction& row) {
    Handler function = row.function->load();
    if (function == nullptr) {
        logNormal(row.missingText, "");
        return;
    }
    logNormal(row.executeText, "");
    function();
}

// The text of a WM_COPYDATA record, read only within its stated length. The sender includes the
// terminating NUL; a record without one inside its length (empty, cut short or unterminated) is
// refused rather than read past.
UniqueText copyDataText(const COPYDATASTRUCT* data) {
    if (data == nullptr || data->lpData == nullptr || data->cbData == 0) {
        return nullptr;
    }
    const auto* bytes = static_cast<const char*>(data->lpData);
    if (std::memchr(bytes, '\0', data->cbData) == nullptr) {
        return nullptr;
    }
    UniqueText text(static_cast<char*>(allocZeroed(data->cbData + 1)));
    if (text == nullptr) {
        qm::logAllocationFailure(kModuleName, __LINE__);
        return nullptr;
    }
    std::memcpy(text.get(), bytes, data->cbData);
    return text;
}

void handleCopyData(const COPYDATASTRUCT* data) {
    UniqueText text = copyDataText(data);
    UniqueIpcMessage message(text != nullptr ? parseIpcMessage(text.get()) : nullptr);
    text.reset();
    if (!verifyIpcMessage(message.get())) {
        logWarning("[Warning] ", "Verify QuillmarkMessage fail");
        return;
    }
    const char* instruction = message->Instruction;
    logNormal("Receive COPYDATA message: ", instruction);
    if (std::strcmp(instruction, kInstructionSuicide) == 0) {
        logNormal("Receive message: ", instruction);
        // Taken once, by the window or the lock-mode thread, whichever comes first.
        if (gState.suicideReceived.exchange(true)) {
            return;
        }
        Handler final = gState.finalFunction.load();
        if (final != nullptr) {
            logNormal("Execute final function", "");
            final();
            return;
        }
        logNormal("Execute exit", "");
        message.reset();
        endProcess(0);
    }
    const ControlInstruction* row = findControlInstruction(instruction);
    if (row == nullptr) {
        logNormal("Receive UNKNOW instruction: ", instruction);
        logNormal("Receive UNKNOW message: ", message->Message);
        return;
    }
    logNormal("Receive message: ", instruction);
    runControlFunction(*row);
}

void handleSessionChange(WPARAM code) {
    const char* text = nullptr;
    bool switchedOut = false;
    switch (code) {
        case WTS_CONSOLE_CONNECT:
            text = "Receive connect signal";
            break;
        case WTS_REMOTE_CONNECT:
            text = "Receive remote connect signal";
            break;
        case WTS_SESSION_UNLOCK:
            text = "Receive windows unlock signal";
            break;
        case WTS_CONSOLE_DISCONNECT:
            text = "Receive disconnect signal";
            switchedOut = true;
            break;
        case WTS_REMOTE_DISCONNECT:
            text = "Receive remote disconnect signal";
            switchedOut = true;
            break;
        case WTS_SESSION_LOCK:
            text = "Receive windows lock signal";
            switchedOut = true;
            break;
        default:
            logNormalInt("Receive unknow system signal: ", static_cast<int32_t>(code));
            return;
    }
    logNormal(text, "");
    std::atomic<uint8_t>* flag = gState.switchedOutFlag.load();
    if (!switchedOut) {
        if (flag != nullptr) {
            flag->store(0);
        }
        return;
    }
    if (flag != nullptr) {
        flag->store(1);
        return;
    }
    Handler final = gState.finalFunction.load();
    if (final != nullptr) {
        final();
        return;
    }
    endProcess(0);
}

// Starts a thread that takes over argument; false (argument freed) when it cannot start.
bool startDetached(void* (*body)(void*), char* argument) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, body, argument) != 0) {
        std::free(argument);
        return false;
    }
    pthread_detach(thread);
    return true;
}

}  // namespace

void setIpcCallbacks(const IpcCallbacks& callbacks) {
    gState.startFunction.store(callbacks.startFunction);
    gState.stopFunction.store(callbacks.stopFunction);
    gState.restartFunction.store(callbacks.restartFunction);
    gState.finalFunction.store(callbacks.finalFunction);
    gState.switchedOutFlag.store(callbacks.switchedOutFlag);
}

bool ipcSuicideReceived() {
    return gState.suicideReceived.load();
}

LRESULT CALLBACK ipcWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COPYDATA:
            handleCopyData(reinterpret_cast<const COPYDATASTRUCT*>(lParam));
            break;
        case WM_WTSSESSION_CHANGE:
            handleSessionChange(wParam);
            break;
        default:
            break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void runIpcReceiverWindow(const char* channel, WNDPROC procedure) {
    const std::wstring className = utf8ToWide(channel);
    HINSTANCE instance = GetModuleHandleW(nullptr);
    bool registered = false;
    // A window of this class elsewhere means another instance owns the channel.
    if (!className.empty() && FindWindowW(className.c_str(), nullptr) == nullptr) {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = procedure;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = className.c_str();
        registered = RegisterClassW(&windowClass) != 0;
    }
    HWND window = nullptr;
    if (registered) {
        window = CreateWindowExW(0, className.c_str(), className.c_str(), kWindowStyle, 0, 0, 0, 0,
                                 nullptr, nullptr, instance, nullptr);
    }
    if (window != nullptr) {
        logNormal("Windows API IPC message channel: ", channel);
        logNormal("Start Windows API IPC message receiver: ", "Success");
        WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION);
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (IsWindow(window)) {
            DestroyWindow(window);
        }
    }
    if (registered) {
        UnregisterClassW(className.c_str(), instance);
    }
    logWarning("[Catastrophic failure] Start Windows API IPC message receiver: ", "Fail");
}

void* ipcMessageReceiverThread(void* channel) {
    UniqueText name(static_cast<char*>(channel));
    if (name == nullptr) {
        qm::logNullParameter("inputChannel", kModuleName, __LINE__);
        return nullptr;
    }
    runIpcReceiverWindow(name.get(), ipcWndProc);
    return nullptr;
}

namespace {

// The object name "<user>_<name>" of an instruction mutex; "" when the user is unknown.
std::wstring instructionMutexObjectName(const char* name) {
    wchar_t* user = getCurrentUserName();
    if (user == nullptr) {
        return std::wstring();
    }
    std::wstring objectName = user;
    std::free(user);
    objectName += L'_';
    objectName += utf8ToWide(name);
    if (objectName.size() > kMutexNameMax) {
        objectName.resize(kMutexNameMax);
    }
    return objectName;
}

// The instruction mutex, created or opened with full access for every account, as the senders'
// getMutexLock makes it; empty when it cannot be had.
UniqueHandle openMutexObject(const std::wstring& objectName) {
    if (objectName.empty()) {
        return UniqueHandle();
    }
    SECURITY_DESCRIPTOR descriptor;
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, TRUE)) {
        return UniqueHandle();
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), &descriptor, TRUE};
    return UniqueHandle(CreateMutexW(&attributes, FALSE, objectName.c_str()));
}

enum class MutexWait {
    Obtained,   // nobody held it (let go again at once)
    Abandoned,  // its holder ended while holding it (let go again at once)
    Held,
    Failed
};

MutexWait waitForMutex(HANDLE mutex, DWORD waitMs) {
    switch (WaitForSingleObject(mutex, waitMs)) {
        case WAIT_OBJECT_0:
            ReleaseMutex(mutex);
            return MutexWait::Obtained;
        case WAIT_ABANDONED:
            ReleaseMutex(mutex);
            return MutexWait::Abandoned;
        case WAIT_TIMEOUT:
            return MutexWait::Held;
        default:
            return MutexWait::Failed;
    }
}

MutexProbe probeMutexObject(const std::wstring& objectName) {
    UniqueHandle mutex = openMutexObject(objectName);
    if (!mutex) {
        return MutexProbe::Unavailable;
    }
    switch (waitForMutex(mutex.get(), 0)) {
        case MutexWait::Obtained:
            return MutexProbe::Free;
        case MutexWait::Abandoned:  // it was held, and its sender is gone
        case MutexWait::Held:
            return MutexProbe::Held;
        case MutexWait::Failed:
            break;
    }
    return MutexProbe::Unavailable;
}

constexpr size_t kLockInstructionCount = 5;
// Probed in this order every round.
constexpr const char* kLockModeOrder[kLockInstructionCount] = {
    kInstructionSuicide, kInstructionMonitorStart, kInstructionStart, kInstructionStop,
    kInstructionRestart};

// MonitorStart, Start, Stop and Restart as the lock mode acts on them.
void actOnLockModeInstruction(const char* instruction) {
    if (std::strcmp(instruction, kInstructionMonitorStart) == 0) {
        logNormal("IPC Message Lock Mode: ", "Recivie MonitorStart message");
        hideNOWaitCommand();
        return;
    }
    const ControlInstruction* row = findControlInstruction(instruction);
    if (row == nullptr) {
        return;
    }
    logNormal("IPC Message Lock Mode: ", row->lockModeText);
    runControlFunction(*row);
}

[[noreturn]] void actOnLockModeSuicide() {
    logNormal("IPC Message Lock Mode: ", "Recivie Suicide message");
    Handler final = gState.finalFunction.load();
    if (final != nullptr) {
        logNormal("IPC Message Lock Mode: ", "Exec final function");
        final();
    }
    endProcess(0);
}

// A short-lived thread that sets an event as it ends, so that the lock-mode thread can wait for
// several at once and join each as it ends.
class SignallingThread {
public:
    SignallingThread() : ended_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    SignallingThread(const SignallingThread&) = delete;
    SignallingThread& operator=(const SignallingThread&) = delete;
    ~SignallingThread() { join(); }

    // False when no thread could be started: the caller does the work itself.
    bool start(void (*body)(void*), void* argument) {
        if (!ended_ || running_ || !ResetEvent(ended_.get())) {
            return false;
        }
        body_ = body;
        argument_ = argument;
        if (pthread_create(&thread_, nullptr, run, this) != 0) {
            return false;
        }
        running_ = true;
        return true;
    }
    bool running() const { return running_; }
    HANDLE endedEvent() const { return ended_.get(); }
    // Joins the thread if it has ended; true when it had.
    bool joinIfEnded() {
        if (!running_ || WaitForSingleObject(ended_.get(), 0) != WAIT_OBJECT_0) {
            return false;
        }
        join();
        return true;
    }
    void join() {
        if (running_) {
            pthread_join(thread_, nullptr);
            running_ = false;
        }
    }

private:
    static void* run(void* self) {
        auto* thread = static_cast<SignallingThread*>(self);
        thread->body_(thread->argument_);
        SetEvent(thread->ended_.get());
        return nullptr;
    }

    UniqueHandle ended_;
    pthread_t thread_{};
    bool running_ = false;
    void (*body_)(void*) = nullptr;
    void* argument_ = nullptr;
};

using Clock = std::chrono::steady_clock;

// What a watcher's wait on its hold gave.
enum class WatchResult { Waiting, Obtained, Abandoned, TimedOut, Failed };

// One watched hold: its mutex, and the thread that waits on it until the hold ends.
struct HoldWatch {
    UniqueHandle mutex;
    UniqueHandle ready{CreateEventW(nullptr, TRUE, FALSE, nullptr)};  // the watcher waits now
    std::atomic<WatchResult> result{WatchResult::Waiting};
    // When the watcher's wait ended, in steady-clock ticks: stored before anything else, so that
    // a watcher pre-empted after its wait is still judged by when the hold ended.
    std::atomic<Clock::rep> endedAt{0};
    SignallingThread thread;  // declared last: joined before the handles close
};

// Waits on a held instruction mutex until its hold ends (or the limit passes). It says that it is
// ready and begins to wait in one step, so that from the moment the lock-mode thread hears it,
// the watcher is queued on the mutex: it takes the mutex the moment its sender lets go, ahead of
// any sender that tries for it, and a hold which begins right after, even 1 ms later, is seen as
// a new one and not as the same.
void watchHold(void* argument) {
    auto* watch = static_cast<HoldWatch*>(argument);
    const DWORD waited =
        SignalObjectAndWait(watch->ready.get(), watch->mutex.get(), kLockWatchLimitMs, FALSE);
    watch->endedAt.store(Clock::now().time_since_epoch().count());
    switch (waited) {
        case WAIT_OBJECT_0:
            watch->result.store(WatchResult::Obtained);
            break;
        case WAIT_ABANDONED:
            watch->result.store(WatchResult::Abandoned);
            break;
        case WAIT_TIMEOUT:
            watch->result.store(WatchResult::TimedOut);
            break;
        default:
            watch->result.store(WatchResult::Failed);
            break;
    }
    const DWORD stallMs = gState.watchStallMs.load();
    if (stallMs != 0) {
        Sleep(stallMs);
    }
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        ReleaseMutex(watch->mutex.get());
    }
}

void runLockModeHandler(void* instruction) {
    actOnLockModeInstruction(static_cast<const char*>(instruction));
}

// Milliseconds from now until moment, 0 once it has passed.
DWORD millisecondsUntil(Clock::time_point moment) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(moment - Clock::now()).count();
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

// The lock-mode receiver of one channel. Each hold it acts on is watched by a thread of its own
// until that hold itself ends, however long the handler takes, so one hold is one instruction
// and a hold that begins after it is another. Handlers run one at a time on a short-lived
// thread, so that the probes go on while they run; what is found meanwhile waits for them in the
// order found, except Suicide, which goes first.
class LockModeReceiver {
public:
    explicit LockModeReceiver(const char* channel) {
        for (size_t i = 0; i < kLockInstructionCount; ++i) {
            // Named once: a round must stay short beside a sender's 200 ms hold.
            names_[i] =
                instructionMutexObjectName((std::string(channel) + kLockModeOrder[i]).c_str());
        }
    }

    void run() {
        while (!gState.suicideReceived.load()) {
            for (HoldWatch& watch : watches_) {
                // A hold that has ended: its mutex is probed again at once.
                if (watch.thread.joinIfEnded()) {
                    watch.mutex.reset();
                }
            }
            // A Suicide found while the handler ran is acted on the moment it returns.
            if (handler_.joinIfEnded()) {
                startNextHandler();
            }
            probeRound();
            startNextHandler();
            if (!busy()) {
                gState.lockModeIdleRounds.fetch_add(1);
                Sleep(kLockRoundPauseMs);
                continue;
            }
            waitForAnEnd(kLockWatchStepMs);
        }
    }

private:
    bool busy() const {
        if (handler_.running() || !pending_.empty() || suicideFound_) {
            return true;
        }
        for (const HoldWatch& watch : watches_) {
            if (watch.thread.running()) {
                return true;
            }
        }
        return false;
    }

    // Until the handler or a watched hold ends, at most waitMs.
    void waitForAnEnd(DWORD waitMs) const {
        HANDLE events[kLockInstructionCount + 1];
        DWORD count = 0;
        if (handler_.running()) {
            events[count++] = handler_.endedEvent();
        }
        for (const HoldWatch& watch : watches_) {
            if (watch.thread.running()) {
                events[count++] = watch.thread.endedEvent();
            }
        }
        if (count == 0) {
            Sleep(waitMs);
            return;
        }
        WaitForMultipleObjects(count, events, FALSE, waitMs);
    }

    // A hold found: Suicide goes before everything queued and is never dropped; the others wait
    // for the running handler in the order found.
    void found(size_t index) {
        if (std::strcmp(kLockModeOrder[index], kInstructionSuicide) == 0) {
            suicideFound_ = true;
            return;
        }
        if (pending_.size() >= kLockPendingMax) {
            logWarning("IPC Message Lock Mode queue full, instruction dropped: ",
                       kLockModeOrder[index]);
            return;
        }
        pending_.push_back(index);
    }

    // One probe of every mutex whose hold is not already watched.
    void probeRound() {
        for (size_t i = 0; i < kLockInstructionCount; ++i) {
            if (watches_[i].mutex) {
                continue;
            }
            UniqueHandle mutex = openMutexObject(names_[i]);
            if (!mutex) {
                continue;
            }
            const Clock::time_point probedAt = Clock::now();
            switch (waitForMutex(mutex.get(), 0)) {
                case MutexWait::Abandoned:
                    // Its sender ended while holding it: that hold is over, and counts once.
                    found(i);
                    break;
                case MutexWait::Held:
                    if (takeOver(watches_[i], std::move(mutex), probedAt)) {
                        found(i);
                        startNextHandler();
                    }
                    break;
                case MutexWait::Obtained:
                case MutexWait::Failed:
                    break;
            }
        }
    }

    // A held mutex found by a probe. A second receiver polling the same channel holds each mutex
    // for an instant while it probes; a sender holds it for 200 ms: only a hold that outlasts the
    // confirmation time is an instruction (true). From the probe on, this thread waits on the
    // mutex until the hold's watcher does, so that once a hold is confirmed, some thread of this
    // receiver waits on it at every moment until it ends, ahead of any sender that tries for it.
    bool takeOver(HoldWatch& watch, UniqueHandle mutex, Clock::time_point probedAt) {
        const Clock::time_point confirmedAt =
            probedAt + std::chrono::milliseconds(kLockConfirmWaitMs);
        watch.mutex = std::move(mutex);
        watch.result.store(WatchResult::Waiting);
        if (!watch.ready || !ResetEvent(watch.ready.get()) ||
            !watch.thread.start(watchHold, &watch)) {
            return waitForHoldEnd(watch, confirmedAt);
        }
        // One wait, with no pause in it until the watcher waits: whether the hold outlasted the
        // confirmation time is told from the clock when it wakes.
        HANDLE handles[3] = {watch.mutex.get(), watch.ready.get(), watch.thread.endedEvent()};
        const DWORD waited = WaitForMultipleObjects(3, handles, FALSE, INFINITE);
        const bool confirmed = Clock::now() >= confirmedAt;
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED_0) {
            // The hold ended before the watcher waited. Kept until the watcher waits on it, so
            // that the watcher never waits on a hold that begins after; it then takes the mutex
            // at once and lets it go.
            HANDLE started[2] = {watch.ready.get(), watch.thread.endedEvent()};
            WaitForMultipleObjects(2, started, FALSE, INFINITE);
            ReleaseMutex(watch.mutex.get());
            return confirmed || waited == WAIT_ABANDONED_0;
        }
        if (waited == WAIT_OBJECT_0 + 1) {
            // The watcher waits on it now: the hold is an instruction unless the watcher's wait
            // ended within the confirmation time, on a mutex let go rather than abandoned.
            if (!confirmed) {
                WaitForSingleObject(watch.thread.endedEvent(), millisecondsUntil(confirmedAt));
            }
            switch (watch.result.load()) {
                case WatchResult::Waiting:
                case WatchResult::Abandoned:
                case WatchResult::TimedOut:
                    return true;
                case WatchResult::Obtained:
                    return Clock::time_point(Clock::duration(watch.endedAt.load())) >= confirmedAt;
                case WatchResult::Failed:
                    return false;
            }
            return false;
        }
        // The watcher ended without waiting: wait for the hold's end here.
        watch.thread.join();
        return waitForHoldEnd(watch, confirmedAt) || confirmed;
    }

    // Without a watcher: waits for the hold's end on this thread, the probes paused meanwhile.
    // True when the hold outlasted the confirmation time or was left abandoned.
    static bool waitForHoldEnd(HoldWatch& watch, Clock::time_point confirmedAt) {
        const MutexWait end = waitForMutex(watch.mutex.get(), kLockWatchLimitMs);
        watch.mutex.reset();
        return end == MutexWait::Abandoned || end == MutexWait::Held ||
               (end == MutexWait::Obtained && Clock::now() >= confirmedAt);
    }

    // Runs what was found next, once no handler runs: a Suicide first, else the oldest queued.
    // A handler starts only after its hold has been handed over to the watcher.
    void startNextHandler() {
        if (handler_.running()) {
            return;
        }
        if (suicideFound_) {
            // The window may have taken the same Suicide meanwhile: then this thread just ends.
            if (!gState.suicideReceived.exchange(true)) {
                actOnLockModeSuicide();
            }
            return;
        }
        if (pending_.empty()) {
            return;
        }
        const char* instruction = kLockModeOrder[pending_.front()];
        pending_.pop_front();
        if (!handler_.start(runLockModeHandler,
                            const_cast<void*>(static_cast<const void*>(instruction)))) {
            // Its hold is watched meanwhile all the same.
            actOnLockModeInstruction(instruction);
        }
    }

    std::wstring names_[kLockInstructionCount];
    HoldWatch watches_[kLockInstructionCount];
    SignallingThread handler_;
    std::deque<size_t> pending_;  // found, not yet acted on, in the order found
    bool suicideFound_ = false;
};

}  // namespace

MutexProbe probeInstructionMutex(const char* name) {
    if (name == nullptr) {
        return MutexProbe::Unavailable;
    }
    return probeMutexObject(instructionMutexObjectName(name));
}

void* ipcLockModeThread(void* inputChannel) {
    UniqueText channel(static_cast<char*>(inputChannel));
    if (channel == nullptr) {
        qm::logNullParameter("inputChannel", kModuleName, __LINE__);
        return nullptr;
    }
    LockModeReceiver receiver(channel.get());
    receiver.run();
    return nullptr;
}

uint64_t ipcLockModeIdleRoundsForTesting() {
    return gState.lockModeIdleRounds.load();
}

void setLockWatchStallForTesting(unsigned long milliseconds) {
    gState.watchStallMs.store(milliseconds);
}

bool startIpcMessage(const char* channel) {
    if (channel == nullptr) {
        qm::logNullParameter("inputChannel", kModuleName, __LINE__);
        return false;
    }
    char* windowCopy = duplicateString(channel);
    char* lockCopy = duplicateString(channel);
    if (windowCopy == nullptr || lockCopy == nullptr) {
        std::free(windowCopy);
        std::free(lockCopy);
        qm::logAllocationFailure(kModuleName, __LINE__);
        return false;
    }
    bool windowStarted = startDetached(ipcMessageReceiverThread, windowCopy);
    bool lockStarted = startDetached(ipcLockModeThread, lockCopy);
    if ((getOsFlags() & kOsFlagXp) != 0) {
        logNormal("IPC mode: ", "Windows API mode");
    } else {
        logNormal("IPC mode: ", "Cross platform + Windows API mode");
        Sleep(kStartPauseMs);
    }
    return windowStarted || lockStarted;
}

bool openDebugModeEvent() {
    if (gState.debugEvent.load() != nullptr) {
        return false;
    }
    HANDLE event = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, L"OqtQuillmark_DEBUG_MODE");
    if (event == nullptr) {
        return false;
    }
    HANDLE expected = nullptr;
    if (!gState.debugEvent.compare_exchange_strong(expected, event)) {
        CloseHandle(event);
        return false;
    }
    return true;
}

HANDLE debugModeEvent() {
    return gState.debugEvent.load();
}

void endProcess(unsigned exitCode) {
    // Every log line is closed as it is written, so nothing is lost by skipping the exit
    // handlers; running them while listener threads still serve could crash those threads.
    TerminateProcess(GetCurrentProcess(), exitCode);
    // TerminateProcess on the own process does not return; should it fail, do not fall through.
    for (;;) {
        Sleep(INFINITE);
    }
}
