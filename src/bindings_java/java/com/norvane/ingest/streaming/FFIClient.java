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

    /** Creates a client; throws IngestException with the error envelope when creation fails. */
    public static FFIClient create(String clientName, String dbName, String schemaName,
            String pipeName, String profileJson, Map<String, String> properties) {
        String result = newClient(clientName, dbName, schemaName, pipeName, profileJson, properties, false);
        long ref = IngestResult.longMember(result, "client_ref");
        int at = result.indexOf("\"binary_input_format\":\"");
        String format = at < 0 ? "" : result.substring(at + 23, result.indexOf('"', at + 23));
        return new FFIClient(ref, format);
    }

    /** The handle, 0 once closed. */
    public long handle() {
        return handle.get();
    }

    public String binaryInputFormat() {
        return binaryInputFormat;
    }

    /** Opens a channel; throws IngestException with the error envelope when the open fails. */
    public FFIChannel open(String channelName, String offsetToken, FuturesCallback callback,
            boolean isElastic) {
        String result = openChannel(handle.get(), channelName, offsetToken, callback, isElastic);
        return new FFIChannel(IngestResult.longMember(result, "channel_ref"),
                IngestResult.stringMember(result, "last_committed_offset_token"));
    }

    /**
     * Closes the client (and its channels) and gives its handle back; only the first call does
     * anything. Returns the close's envelope, {"Ok":null} on later calls.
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

    public static native String newClient(String clientName, String dbName, String schemaName,
            String pipeName, String profileJson, Map<String, String> properties, boolean isTableMode);

    public static native String getClientName(long clientPtr);

    public static native String getDBName(long clientPtr);

    public static native String getSchemaName(long clientPtr);

    public static native String getPipeName(long clientPtr);

    public static native String closeClient(long clientPtr, boolean waitForFlush, int timeoutInSeconds);

    public static native String openChannel(long clientPtr, String channelName, String offsetToken,
            Object callback, boolean isElastic);

    public static native String initiateFlush(long clientPtr);

    public static native String isClientClosed(long clientPtr);

    public static native String dropChannelByName(long clientPtr, String channelName);

    public static native String getChannelStatusBatch(long clientPtr, List<String> channelNames);

    public static native String waitForFlush(long clientPtr, int timeoutInSeconds);

    /** Gives the handle's reference back; the handle is refused afterwards. */
    public static native String releaseClient(long clientPtr);
}
