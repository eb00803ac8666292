package com.norvane.ingest.streaming;

/**
 * The callback object of a channel. The library calls it from one of a few threads that the
 * client started with it (attached to the JVM as daemon threads), never from its worker threads:
 * each channel's calls one at a time and in order, the channels taking turns. An
 * {@code invalidateChannel} call invalidates on the calling thread when no completion is still to
 * reach the callback. A call that does not return holds up the client's other callbacks waiting
 * for its thread (not the channels' rows, which go on being sent, nor other clients), and once a
 * channel has 1,024 completions that have not reached its callback, its appends with a wait are
 * refused as {@code ReceiverSaturated}. An exception thrown here is caught by the library and
 * reported as the callback's failure.
 */
public interface FuturesCallback {
    /**
     * Appends made with a wait have completed.
     *
     * @param futureIdRanges inclusive (first, last) pairs of future ids, ascending
     * @param ingestResult {"Ok":null} on success, else {"Err":{...}}
     */
    void markComplete(long[] futureIdRanges, String ingestResult);

    /**
     * The channel became invalid: every pending append is given up.
     *
     * @param ingestResult the error envelope, {"Err":{...}}
     */
    void invalidateAllPendingFutures(String ingestResult);
}
