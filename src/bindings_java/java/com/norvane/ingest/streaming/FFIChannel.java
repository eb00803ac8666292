package com.norvane.ingest.streaming;

import java.util.concurrent.atomic.AtomicLong;

/**
 * A channel of a client. The static native methods take the channel handle and return the result
 * envelope text; an instance owns one handle and gives it back to the library exactly once, when
 * it is closed. After that the handle is refused by every method with an error envelope.
 */
public final class FFIChannel implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    private final AtomicLong handle;
    private final String lastCommittedOffsetToken;

    FFIChannel(long handle, String lastCommittedOffsetToken) {
        this.handle = new AtomicLong(handle);
        this.lastCommittedOffsetToken = lastCommittedOffsetToken;
    }

    /** Wraps a handle that openChannel returned; the instance then owns it. */
    public static FFIChannel ofHandle(long channelRef) {
        return new FFIChannel(channelRef, null);
    }

    /**
     * The offset token that the service had committed for this channel when it was opened: a
     * program continues after it, so that a run after a restart neither repeats nor skips a row.
     * Null when nothing was committed yet, and for a channel made with {@link #ofHandle(long)}.
     */
    public String lastCommittedOffsetToken() {
        return lastCommittedOffsetToken;
    }

    /** The handle, 0 once closed. */
    public long handle() {
        return handle.get();
    }

    /** Appends NDJSON rows; the envelope holds the future id of an append made with a wait. */
    public String append(byte[] rows, String startOffsetToken, String endOffsetToken, long numRows,
            boolean withWait) {
        return appendRows(handle.get(), rows, startOffsetToken, endOffsetToken, numRows, null, withWait);
    }

    /**
     * Closes the channel and gives its handle back; only the first call does anything. Returns
     * the close's envelope, {"Ok":null} on later calls.
     */
    public String close(boolean waitForFlush, int timeoutInSeconds) {
        long h = handle.getAndSet(0);
        if (h == 0) {
            return "{\"Ok\":null}";
        }
        try {
            return closeChannel(h, waitForFlush, timeoutInSeconds);
        } finally {
            releaseChannel(h);
        }
    }

    @Override
    public void close() {
        IngestResult.check(close(true, 0));
    }

    /** {@code unused} is not read. */
    public static native String appendRows(long channelPtr, byte[] rows, String startOffsetToken,
            String endOffsetToken, long numRows, Object unused, boolean withWait);

    public static native String closeChannel(long channelPtr, boolean waitForFlush, int timeoutInSeconds);

    public static native String waitForFlush(long channelPtr, int timeoutInSeconds);

    public static native String initiateFlush(long channelPtr);

    public static native String isChannelClosed(long channelPtr);

    public static native String invalidateChannel(long channelPtr, String errorMsg);

    public static native String getChannelStatus(long channelPtr);

    public static native String getChannelName(long channelPtr);

    public static native String getDBName(long channelPtr);

    public static native String getSchemaName(long channelPtr);

    public static native String getPipeName(long channelPtr);

    public static native String getFullyQualifiedPipeName(long channelPtr);

    public static native String getFullyQualifiedChannelName(long channelPtr);

    /** Gives the handle's reference back; the handle is refused afterwards. */
    public static native String releaseChannel(long channelPtr);
}
