package com.norvane.ingest.streaming;

/**
 * The callback object of a channel. The library calls it, in order, from a thread of the
 * channel's own (attached to the JVM as a daemon thread), never from its worker threads; an
 * {@code invalidateChannel} call invalidates on the calling thread when no completion is still to
 * reach the callback. An exception thrown here is caught by the library and reported as the
 * callback's failure.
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
