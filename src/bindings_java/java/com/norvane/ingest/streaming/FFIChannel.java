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

    /**
     * Wraps a handle that openChannel returned; the instance then owns it.
     *
     * @param channelRef the {@code channel_ref} of the open's envelope
     * @return the channel
     */
    public static FFIChannel ofHandle(long channelRef) {
        return new FFIChannel(channelRef, null);
    }

    /**
     * The offset token that the service had committed for this channel when it was opened: a
     * program continues after it, so that a run after a restart neither repeats nor skips a row.
     * Null when nothing was committed yet, and for a channel made with {@link #ofHandle(long)}.
     *
     * @return the committed offset token at open, or null
     */
    public String lastCommittedOffsetToken() {
        return lastCommittedOffsetToken;
    }

    /**
     * The handle.
     *
     * @return the handle, 0 once closed
     */
    public long handle() {
        return handle.get();
    }

    /**
     * Appends NDJSON rows (separated by newlines, none after the last).
     *
     * @param rows the rows as UTF-8
     * @param startOffsetToken offset token of the first row, or null
     * @param endOffsetToken offset token of the last row, or null
     * @param numRows the number of rows
     * @param withWait whether the append completes through the callback (elastic channels only)
     * @return the result envelope; it holds the future id of an append made with a wait
     */
    public String append(byte[] rows, String startOffsetToken, String endOffsetToken, long numRows,
            boolean withWait) {
        return appendRows(handle.get(), rows, startOffsetToken, endOffsetToken, numRows, null, withWait);
    }

    /**
     * Closes the channel and gives its handle back; only the first call does anything. Returns
     * the close's envelope, {"Ok":null} on later calls.
     *
     * @param waitForFlush whether to wait until everything appended has reached the service
     * @param timeoutInSeconds limit of that wait; 0 means none
     * @return the close's result envelope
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

    /**
     * Appends NDJSON rows to a channel without waiting for room.
     *
     * @param channelPtr the channel handle
     * @param rows the rows as UTF-8 (separated by newlines, none after the last)
     * @param startOffsetToken offset token of the first row, or null
     * @param endOffsetToken offset token of the last row, or null
     * @param numRows the number of rows
     * @param unused not read
     * @param withWait whether the append completes through the callback (elastic channels only)
     * @return the result envelope: the future id of an append made with a wait, else null
     */
    public static native String appendRows(long channelPtr, byte[] rows, String startOffsetToken,
            String endOffsetToken, long numRows, Object unused, boolean withWait);

    /**
     * Closes a channel; its handle stays valid until released.
     *
     * @param channelPtr the channel handle
     * @param waitForFlush whether to wait until everything appended has reached the service
     * @param timeoutInSeconds limit of that wait; 0 means none, a negative value is refused
     * @return the result envelope: {@code {"Ok":...}} or {@code {"Err":{...}}}
     */
    public static native String closeChannel(long channelPtr, boolean waitForFlush, int timeoutInSeconds);

    /**
     * Waits until everything appended so far has reached the service.
     *
     * @param channelPtr the channel handle
     * @param timeoutInSeconds limit of the wait; 0 means none, a negative value is refused
     * @return the result envelope: {@code {"Ok":...}} or {@code {"Err":{...}}}
     */
    public static native String waitForFlush(long channelPtr, int timeoutInSeconds);

    /**
     * Asks the channel to send what it holds now, without waiting.
     *
     * @param channelPtr the channel handle
     * @return the result envelope: {@code {"Ok":...}} or {@code {"Err":{...}}}
     */
    public static native String initiateFlush(long channelPtr);

    /**
     * Tells whether the channel is closed.
     *
     * @param channelPtr the channel handle
     * @return the result envelope: {@code {"Ok":...}} or {@code {"Err":{...}}}
     */
    public static native String isChannelClosed(long channelPtr);

    /**
     * Invalidates the channel with a Fatal error of the given message; its pending appends are
     * given up.
     *
     * @param channelPtr the channel handle
     * @param errorMsg the message of the invalidation error
     * @return the result envelope: {@code {"Ok":...}} or {@code {"Err":{...}}}
     */
    public static native String invalidateChannel(long channelPtr, String errorMsg);

    /**
     * The channel status record, as the service last reported it.
     *
     * @param channelPtr the channel handle
     * @return the result envelope: {@code {"Ok":...}} or {@code {"Err":{...}}}
     */
    public static native String getChannelStatus(long channelPtr);

    /**
     * The channel's name.
     *
     * @param channelPtr the channel handle
     * @return the result envelope: {@code {"Ok":...}} or {@code {"Err":{...}}}
     */
    public static native String getChannelName(long channelPtr);

    /**
     * The channel's database name.
     *
     * @param channelPtr the channel handle
     * @return the result envelope: {@code {"Ok":...}} or {@code {"Err":{...}}}
     */
    public static native String getDBName(long channelPtr);

    /**
     * The channel's schema name.
     *
     * @param channelPtr the channel handle
     * @return the result envelope: {@code {"Ok":...}} or {@code {"Err":{...}}}
     */
    public static native String getSchemaName(long channelPtr);

    /**
     * The channel's pipe name.
     *
     * @param channelPtr the channel handle
     * @return the result envelope: {@code {"Ok":...}} or {@code {"Err":{...}}}
     */
    public static native String getPipeName(long channelPtr);

    /**
     * Database, schema and pipe name joined by dots.
     *
     * @param channelPtr the channel handle
     * @return the result envelope: {@code {"Ok":...}} or {@code {"Err":{...}}}
     */
    public static native String getFullyQualifiedPipeName(long channelPtr);

    /**
     * Database, schema, pipe and channel name joined by dots.
     *
     * @param channelPtr the channel handle
     * @return the result envelope: {@code {"Ok":...}} or {@code {"Err":{...}}}
     */
    public static native String getFullyQualifiedChannelName(long channelPtr);

    /**
     * Gives the handle's reference back; the handle is refused afterwards.
     *
     * @param channelPtr the channel handle
     * @return {@code {"Ok":null}}, or the error envelope of a refused handle
     */
    public static native String releaseChannel(long channelPtr);
}
