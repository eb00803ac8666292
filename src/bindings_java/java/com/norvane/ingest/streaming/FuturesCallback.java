package com.norvane.ingest.streaming;

/**
 * The callback object of a channel. The library calls it from its own worker threads (which it
 * attaches to the JVM as daemon threads) and, for invalidation, from the invalidating thread.
 * An exception thrown here is caught by the library and reported as the callback's failure.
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
