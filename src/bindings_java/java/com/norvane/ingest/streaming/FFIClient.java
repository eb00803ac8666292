package com.norvane.ingest.streaming;

import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicLong;

/**
 * A client of the library. The static native methods take the client handle and return the
 * result envelope text; an instance owns one handle and gives it back to the library exactly once,
 * when it is closed. After that the handle is refused by every method with an error envelope.
 */
public final class FFIClient implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    private final AtomicLong handle;
    private final String binaryInputFormat;

    private FFIClient(long handle, String binaryInputFormat) {
        this.handle = new AtomicLong(handle);
        this.binaryInputFormat = binaryInputFormat;
    }

    /**
     * Creates a client for one pipe.
     *
     * @param clientName the client's name
     * @param dbName the database name
     * @param schemaName the schema name
     * @param pipeName the pipe name
     * @param profileJson path of a JSON profile file, or null
     * @param properties configuration keys and values, which override the profile's; or null
     * @return the client, which owns its handle
     * @throws IngestException with the error envelope when creation fails
     */
    public static FFIClient create(String clientName, String dbName, String schemaName,
            String pipeName, String profileJson, Map<String, String> properties) {
        String result = newClient(clientName, dbName, schemaName, pipeName, profileJson, properties, false);
        long ref = IngestResult.longMember(result, "client_ref");
        int at = result.indexOf("\"binary_input_format\":\"");
        String format = at < 0 ? "" : result.substring(at + 23, result.indexOf('"', at + 23));
        return new FFIClient(ref, format);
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
     * The binary input format of the pipe.
     *
     * @return "BASE64", "HEX" or "UTF-8"
     */
    public String binaryInputFormat() {
        return binaryInputFormat;
    }

    /**
     * Opens a channel.
     *
     * @param channelName the channel's name
     * @param offsetToken an offset token to set as the channel's committed one, or null to keep
     *     the service's
     * @param callback hears about appends made with a wait and about invalidation
     * @param isElastic whether the channel is elastic
     * @return the channel, which owns its handle
     * @throws IngestException with the error envelope when the open fails
     */
    public FFIChannel open(String channelName, String offsetToken, FuturesCallback callback,
            boolean isElastic) {
        String result = openChannel(handle.get(), channelName, offsetToken, callback, isElastic);
        return new FFIChannel(IngestResult.longMember(result, "channel_ref"),
                IngestResult.stringMember(result, "last_committed_offset_token"));
    }

    /**
     * Closes the client (and its channels) and gives its handle back; only the first call does
     * anything. Returns the close's envelope, {"Ok":null} on later calls. However the close
     * ends, nothing of the client reaches the service once it returned: when the time limit runs
     * out or a channel fails to close, what is left is stopped at once (drops and inserts still
     * retried included), and the error (CloseAllChannelsFailedError) says, channel by channel,
     * what was left undone.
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
            return closeClient(h, waitForFlush, timeoutInSeconds);
        } finally {
            releaseClient(h);
        }
    }

    @Override
    public void close() {
        IngestResult.check(close(true, 0));
    }

    /**
     * Creates a client; the Ok record holds {@code client_ref} and {@code binary_input_format}.
     *
     * @param clientName the client's name
     * @param dbName the database name
     * @param schemaName the schema name
     * @param pipeName the pipe name
     * @param profileJson path of a JSON profile file, or null
     * @param properties configuration keys and values, which override the profile's; or null
     * @param isTableMode passed on to the client
     * @return the result envelope: {@code {"Ok":...}} or {@code {"Err":{...}}}
     */
    public static native String newClient(String clientName, String dbName, String schemaName,
            String pipeName, String profileJson, Map<String, String> properties, boolean isTableMode);

    /**
     * The client's name.
     *
     * @param clientPtr the client handle
     * @return the result envelope: {@code {"Ok":...}} or {@code {"Err":{...}}}
     */
    public static native String getClientName(long clientPtr);

    /**
     * The client's database name.
     *
     * @param clientPtr the client handle
     * @return the result envelope: {@code {"Ok":...}} or {@code {"Err":{...}}}
     */
    public static native String getDBName(long clientPtr);

    /**
     * The client's schema name.
     *
     * @param clientPtr the client handle
     * @return the result envelope: {@code {"Ok":...}} or {@code {"Err":{...}}}
     */
    public static native String getSchemaName(long clientPtr);

    /**
     * The client's pipe name.
     *
     * @param clientPtr the client handle
     * @return the result envelope: {@code {"Ok":...}} or {@code {"Err":{...}}}
     */
    public static native String getPipeName(long clientPtr);

    /**
     * Closes the client and its channels; the handle stays valid until released.
     *
     * @param clientPtr the client handle
     * @param waitForFlush whether to wait until everything appended has reached the service
     * @param timeoutInSeconds limit of that wait; 0 means none, a negative value is refused
     * @return the result envelope: {@code {"Ok":...}} or {@code {"Err":{...}}}
     */
    public static native String closeClient(long clientPtr, boolean waitForFlush, int timeoutInSeconds);

    /**
     * Opens a channel; the Ok record holds {@code channel_ref} and {@code channel_status}.
     *
     * @param clientPtr the client handle
     * @param channelName the channel's name
     * @param offsetToken an offset token to set as the channel's committed one, or null
     * @param callback a {@link FuturesCallback}
     * @param isElastic whether the channel is elastic
     * @return the result envelope: {@code {"Ok":...}} or {@code {"Err":{...}}}
     */
    public static native String openChannel(long clientPtr, String channelName, String offsetToken,
            Object callback, boolean isElastic);

    /**
     * Asks every channel of the client to send what it holds now.
     *
     * @param clientPtr the client handle
     * @return the result envelope: {@code {"Ok":...}} or {@code {"Err":{...}}}
     */
    public static native String initiateFlush(long clientPtr);

    /**
     * Tells whether the client is closed.
     *
     * @param clientPtr the client handle
     * @return the result envelope: {@code {"Ok":...}} or {@code {"Err":{...}}}
     */
    public static native String isClientClosed(long clientPtr);

    /**
     * Drops a channel at the service.
     *
     * @param clientPtr the client handle
     * @param channelName the channel's name
     * @return the result envelope: {@code {"Ok":...}} or {@code {"Err":{...}}}
     */
    public static native String dropChannelByName(long clientPtr, String channelName);

    /**
     * The status records of the named channels, keyed by channel name.
     *
     * @param clientPtr the client handle
     * @param channelNames the channel names (1 to 1000)
     * @return the result envelope: {@code {"Ok":...}} or {@code {"Err":{...}}}
     */
    public static native String getChannelStatusBatch(long clientPtr, List<String> channelNames);

    /**
     * Waits until everything appended to the client's channels has reached the service.
     *
     * @param clientPtr the client handle
     * @param timeoutInSeconds limit of the wait; 0 means none, a negative value is refused
     * @return the result envelope: {@code {"Ok":...}} or {@code {"Err":{...}}}
     */
    public static native String waitForFlush(long clientPtr, int timeoutInSeconds);

    /**
     * Gives the handle's reference back; the handle is refused afterwards.
     *
     * @param clientPtr the client handle
     * @return {@code {"Ok":null}}, or the error envelope of a refused handle
     */
    public static native String releaseClient(long clientPtr);
}
