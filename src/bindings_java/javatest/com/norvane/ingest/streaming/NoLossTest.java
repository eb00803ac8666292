package com.norvane.ingest.streaming;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Random;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import java.util.function.Predicate;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * No row lost or doubled through the Java front end while the service emulator injects a fault:
 * an elastic channel (appends with a wait, completed through the FuturesCallback) and a plain
 * channel (offset token = row number) side by side. Runs in a JVM of its own (the library is
 * bootstrapped once per process); the emulator's address, control endpoint and key pair arrive
 * as system properties (nv.test.url, nv.test.control, nv.test.ca_file, nv.test.account,
 * nv.test.user, nv.test.key_file), and nv.test.stage=true when it serves a file-mode stage.
 */
class NoLossTest {
    /** Every batch of more than 1 KiB is written as a file to the stage. */
    private static final Map<String, String> FILE_MODE = Map.of("max_buffered_kb_for_rowset_mode", "1");
    private static final Pattern COMMITTED_TOKEN = Pattern.compile("\"last_committed_offset_token\":\"([^\"]*)\"");

    private static EmulatorControl emulator;

    /**
     * One injected fault. {@code rules} is a JSON array of fault rules; a "channel" of "plain" or
     * "elastic" names the channel of that role. {@code knownFault}, when set, is the library fault
     * that makes the case lose or double rows: the case must then fail the check (and passes once
     * the fault is mended, which says so).
     */
    record Fault(String id, String rules, Map<String, String> properties, boolean needsStage, String knownFault) {
        @Override
        public String toString() {
            return id;
        }
    }

    static Stream<Fault> faults() {
        return Stream.of(
                new Fault("5xx_burst", "[{\"kind\":\"error\",\"op\":\"insert_rows\",\"status\":503,\"count\":4}]",
                        Map.of(), false, null),
                new Fault("5xx_burst_files", "[{\"kind\":\"error\",\"op\":\"insert_files\",\"status\":500,\"count\":3}]",
                        FILE_MODE, true, null),
                // Enough 429s within one insert force the channel into file mode.
                new Fault("429_storm", "[{\"kind\":\"throttle\",\"op\":\"insert_rows\",\"count\":12}]",
                        Map.of(), true, null),
                new Fault("401_token_expiry",
                        "[{\"kind\":\"token_expiry\",\"op\":\"insert_rows\",\"skip\":1,\"count\":2}]",
                        Map.of(), false, null),
                new Fault("409_uncommitted_on_open", "[{\"kind\":\"uncommitted\",\"op\":\"open_channel\",\"count\":2}]",
                        Map.of(), false, null),
                // A failover invalidates the whole client, whichever channel's insert meets it. (A
                // channel may send all its rows in one insert: the fault meets the first.)
                new Fault("410_failover", "[{\"kind\":\"failover\",\"op\":\"insert_rows\",\"count\":1,"
                        + "\"channel\":\"plain\"}]", Map.of(), false, null),
                new Fault("410_failover_elastic", "[{\"kind\":\"failover\",\"op\":\"insert_rows\",\"count\":1,"
                        + "\"channel\":\"elastic\"}]", Map.of(), false, null),
                new Fault("switch_to_file_mode", "[{\"kind\":\"switch_to_file_mode\",\"op\":\"insert_rows\",\"count\":1}]",
                        Map.of(), true, null),
                new Fault("slow_answers", "[{\"kind\":\"slow\",\"op\":[\"insert_rows\",\"channel_status\"],"
                        + "\"delay_ms\":1500,\"count\":3}]", Map.of(), false, null),
                new Fault("drop_before", "[{\"kind\":\"drop\",\"op\":\"insert_rows\",\"phase\":\"before\",\"count\":2}]",
                        Map.of(), false, null),
                new Fault("drop_after",
                        "[{\"kind\":\"drop\",\"op\":\"insert_rows\",\"phase\":\"after\",\"count\":2,\"channel\":\"plain\"}]",
                        Map.of(), false, null),
                new Fault("drop_after_elastic",
                        "[{\"kind\":\"drop\",\"op\":\"insert_rows\",\"phase\":\"after\",\"count\":2,\"channel\":\"elastic\"}]",
                        Map.of(), false, "an elastic insert whose answer was lost after the commit is sent again and "
                        + "its rows are committed twice: elastic inserts carry nothing the service could deduplicate"),
                new Fault("drop_after_files",
                        "[{\"kind\":\"drop\",\"op\":\"insert_files\",\"phase\":\"after\",\"count\":1,\"channel\":\"plain\"}]",
                        FILE_MODE, true, null));
    }

    /** The completions and invalidations the library reports for the elastic channel. */
    static final class Recorder implements FuturesCallback {
        final Set<Long> ok = new HashSet<>();
        final Set<Long> failed = new HashSet<>();
        final List<String> results = new ArrayList<>();
        final List<String> invalidations = new ArrayList<>();

        @Override
        public synchronized void markComplete(long[] ranges, String result) {
            Set<Long> into = IngestResult.isOk(result) ? ok : failed;
            for (int i = 0; i + 1 < ranges.length; i += 2) {
                for (long id = ranges[i]; id <= ranges[i + 1]; id++) {
                    into.add(id);
                }
            }
            results.add(result);
            notifyAll();
        }

        @Override
        public synchronized void invalidateAllPendingFutures(String result) {
            invalidations.add(result);
            notifyAll();
        }

        synchronized boolean await(Predicate<Recorder> settled, long seconds) throws InterruptedException {
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
            while (!settled.test(this)) {
                long left = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime());
                if (left <= 0) {
                    return false;
                }
                wait(left);
            }
            return true;
        }
    }

    /** Realistic NDJSON rows of 200-400 bytes with mixed fields. */
    static byte[] rows(int first, int count, Random rng) {
        String[] cities = {"Lisboa", "Zürich", "Kraków", "Osaka", "São Paulo", "Nairobi"};
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < count; i++) {
            int id = first + i;
            if (i > 0) {
                b.append('\n');
            }
            b.append("{\"id\":").append(id)
                    .append(",\"ts\":\"2026-12-13T21:").append(10 + rng.nextInt(50)).append(":00Z\"")
                    .append(",\"customer\":\"customer-").append(rng.nextInt(100000)).append('"')
                    .append(",\"city\":\"").append(cities[rng.nextInt(cities.length)]).append('"')
                    .append(",\"amount\":").append(rng.nextInt(100000) / 100.0)
                    .append(",\"active\":").append(rng.nextBoolean())
                    .append(",\"tags\":[\"t").append(rng.nextInt(9)).append("\",\"t").append(rng.nextInt(9)).append("\"]")
                    .append(",\"note\":\"").append("lorem ipsum ".repeat(1 + rng.nextInt(15))).append("\"}");
        }
        return b.toString().getBytes(StandardCharsets.UTF_8);
    }

    /**
     * The client's settings: retries wait at most a second between attempts (the faults retry
     * the same way as with the default backoff, in a fraction of the time).
     */
    static Map<String, String> properties(Map<String, String> extra) {
        Map<String, String> p = new HashMap<>(extra);
        for (String kind : new String[] {"mgmt", "data", "uncommitted"}) {
            p.put(kind + "_retry_max_backoff_seconds", "1");
        }
        p.put("url", System.getProperty("nv.test.url"));
        p.put("account", System.getProperty("nv.test.account"));
        p.put("user", System.getProperty("nv.test.user"));
        p.put("private_key_file", System.getProperty("nv.test.key_file"));
        return p;
    }

    @BeforeAll
    static void bootstrap() {
        assertEquals("{\"Ok\":\"\"}",
                FFIBootstrap.bootstrap("warn", "127.0.0.1", "0", false, 50, "17", false, false));
        emulator = new EmulatorControl(Objects.requireNonNull(System.getProperty("nv.test.control"),
                "nv.test.control"), System.getProperty("nv.test.ca_file"));
    }

    @AfterAll
    static void clearFaults() {
        if (emulator != null) {
            emulator.clearFaults();
        }
    }

    /** The committed offset token in a channel status envelope, null if none. */
    static String committedToken(String status) {
        Matcher m = COMMITTED_TOKEN.matcher(status);
        return m.find() ? m.group(1) : null;
    }

    /** What one run of the workload under a fault saw on the host and at the emulator. */
    static final class Outcome {
        final Map<Long, Integer> sizes = new LinkedHashMap<>();
        final List<String> hostErrors = new ArrayList<>();
        final Recorder recorder = new Recorder();
        int plainRows;
        boolean settledInTime;
        boolean invalidatedBeforeClose;
        Set<Long> ok;
        Set<Long> failed;
        List<String> invalidations;
        List<String> results;
        long committed;
        Map<String, Object> plainState;
        long plainPrefix;
        Map<Long, Long> hits = new HashMap<>();
        Set<Long> faultIds = new HashSet<>();
        Object violationsBefore;
        Object violationsAfter;
        Object recentViolations;
    }

    static String withRoles(String rules, String elastic, String plain) {
        return rules.replace("\"channel\":\"elastic\"", "\"channel\":\"" + elastic + "\"")
                .replace("\"channel\":\"plain\"", "\"channel\":\"" + plain + "\"");
    }

    static Outcome run(Fault fault) throws InterruptedException {
        Outcome out = new Outcome();
        String elasticName = "nl_e_" + fault.id();
        String plainName = "nl_p_" + fault.id();
        String rules = withRoles(fault.rules(), elasticName, plainName);
        out.violationsBefore = emulator.state().get("violation_counts");
        boolean onOpen = rules.contains("\"op\":\"open_channel\"");
        Random rng = new Random(11);

        FFIClient client = FFIClient.create("nl_" + fault.id(), "E2E_DB", "PUBLIC", "E2E_PIPE", null,
                properties(fault.properties()));
        try {
            if (onOpen) {
                out.faultIds.addAll(emulator.addFaults(rules));
            }
            // Elastic channels are looked up at the service, never opened: a plain open makes it.
            client.open(elasticName, null, new Recorder(), false).close(false, 60);
            FFIChannel elastic = client.open(elasticName, null, out.recorder, true);
            FFIChannel plain = client.open(plainName, null, new Recorder(), false);
            long base = ((Number) EmulatorControl.channel(emulator.state(), elasticName).get("rows_committed")).longValue();
            if (!onOpen) {
                out.faultIds.addAll(emulator.addFaults(rules));
            }

            for (int k = 0; k < 24; k++) {
                int n = 1 + rng.nextInt(40);
                String appended = elastic.append(rows(1000 * k, n, rng), null, null, n, true);
                if (IngestResult.isOk(appended)) {
                    out.sizes.put(IngestResult.longMember(appended, "Ok"), n);
                } else {
                    out.hostErrors.add(appended);   // refused at once: the host knows these rows failed
                }
                if (out.hostErrors.isEmpty()) {
                    String start = String.valueOf(out.plainRows);
                    String end = String.valueOf(out.plainRows + n - 1);
                    String sent = plain.append(rows(1000 * k, n, rng), start, end, n, false);
                    if (IngestResult.isOk(sent)) {
                        out.plainRows += n;
                    } else {
                        out.hostErrors.add(sent);
                    }
                }
                if (k % 6 == 5 || k == 23) {
                    for (FFIChannel channel : List.of(elastic, plain)) {
                        String flushed = FFIChannel.initiateFlush(channel.handle());
                        if (!IngestResult.isOk(flushed)) {
                            out.hostErrors.add(flushed);   // an invalidated channel says so
                        }
                    }
                }
            }

            out.settledInTime = out.recorder.await(r -> !r.invalidations.isEmpty()
                    || union(r.ok, r.failed).containsAll(out.sizes.keySet()), 120);
            if (out.hostErrors.isEmpty()) {
                // The plain channel's rows are all acknowledged once its status shows the last
                // offset committed, or the host is told why not.
                String flushed = FFIChannel.waitForFlush(plain.handle(), 120);
                String want = String.valueOf(out.plainRows - 1);
                long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(120);
                String status = FFIChannel.getChannelStatus(plain.handle());
                while (IngestResult.isOk(flushed) && IngestResult.isOk(status) && !want.equals(committedToken(status))
                        && System.nanoTime() < deadline) {
                    Thread.sleep(100);
                    status = FFIChannel.getChannelStatus(plain.handle());
                }
                if (!IngestResult.isOk(flushed)) {
                    out.hostErrors.add(flushed);
                } else if (!IngestResult.isOk(status)) {
                    out.hostErrors.add(status);
                } else if (!want.equals(committedToken(status))) {
                    out.hostErrors.add("offset " + want + " not committed: " + status);
                }
            }
            // Closing an elastic channel tells its callback that nothing more will complete; only an
            // invalidation before that says the channel stopped while requests were under way.
            synchronized (out.recorder) {
                out.invalidatedBeforeClose = !out.recorder.invalidations.isEmpty();
            }
            for (FFIChannel channel : List.of(elastic, plain)) {
                String closed = channel.close(true, 60);
                if (!IngestResult.isOk(closed)) {
                    out.hostErrors.add(closed);   // a failed flush is reported to the host
                }
            }

            synchronized (out.recorder) {
                out.ok = new HashSet<>(out.recorder.ok);
                out.failed = new HashSet<>(out.recorder.failed);
                out.invalidations = new ArrayList<>(out.recorder.invalidations);
                out.results = new ArrayList<>(out.recorder.results);
            }
            Map<String, Object> state = emulator.state();
            out.committed = ((Number) EmulatorControl.channel(state, elasticName).get("rows_committed")).longValue() - base;
            out.plainState = EmulatorControl.channel(state, plainName);
            Object token = out.plainState.get("last_committed_offset_token");
            out.plainPrefix = token == null ? 0 : Long.parseLong((String) token) + 1;
            for (String list : new String[] {"faults", "spent_faults"}) {
                for (Object f : EmulatorControl.Json.list(state.get(list))) {
                    Map<String, Object> rule = EmulatorControl.Json.map(f);
                    out.hits.put(((Number) rule.get("id")).longValue(), ((Number) rule.get("hits")).longValue());
                }
            }
            out.violationsAfter = state.get("violation_counts");
            List<Object> all = EmulatorControl.Json.list(state.get("violations"));
            out.recentViolations = all.subList(Math.max(0, all.size() - 5), all.size());
        } finally {
            emulator.clearFaults();
            client.close(false, 30);
        }
        return out;
    }

    static Set<Long> union(Set<Long> a, Set<Long> b) {
        Set<Long> u = new HashSet<>(a);
        u.addAll(b);
        return u;
    }

    /**
     * Every request is reported committed or failed, never both, and the rows the host saw
     * acknowledged are exactly the rows the emulator committed. When the channel was invalidated,
     * a request already on the wire may have been committed though the host was told nothing of
     * it: only those may be committed beyond the acknowledged rows (the host replays them, and
     * none is lost). On the plain channel the emulator counts exactly the rows up to the committed
     * offset, and every row when the host was told of no failure. Every injected fault fired, and
     * the library broke no protocol rule.
     */
    static void check(Outcome o) {
        String seen = "completions " + o.results + " invalidations " + o.invalidations + " host errors " + o.hostErrors;
        assertTrue(o.settledInTime, "requests neither completed nor failed: " + seen);
        Set<Long> both = new HashSet<>(o.ok);
        both.retainAll(o.failed);
        assertTrue(both.isEmpty(), "requests reported both committed and failed: " + both);
        long acknowledged = o.sizes.entrySet().stream().filter(e -> o.ok.contains(e.getKey()))
                .mapToLong(Map.Entry::getValue).sum();
        if (!o.invalidatedBeforeClose) {
            assertTrue(union(o.ok, o.failed).containsAll(o.sizes.keySet()), "requests never settled: " + seen);
            assertEquals(acknowledged, o.committed, "rows committed at the emulator vs acknowledged: " + seen);
        } else {
            long unsettled = o.sizes.entrySet().stream()
                    .filter(e -> !o.ok.contains(e.getKey()) && !o.failed.contains(e.getKey()))
                    .mapToLong(Map.Entry::getValue).sum();
            assertTrue(acknowledged <= o.committed && o.committed <= acknowledged + unsettled,
                    "committed " + o.committed + ", acknowledged " + acknowledged + ", unsettled " + unsettled + ": " + seen);
        }
        assertEquals(o.plainPrefix, ((Number) o.plainState.get("rows_committed")).longValue(),
                "plain channel rows vs committed offset: " + o.plainState + ", " + o.plainRows + " rows sent");
        if (o.hostErrors.isEmpty()) {
            assertEquals(o.plainRows, o.plainPrefix, "plain channel rows committed with no failure reported");
        }
        if (o.failed.isEmpty() && o.invalidations.isEmpty() && o.hostErrors.isEmpty()) {
            assertEquals(o.sizes.values().stream().mapToLong(Integer::longValue).sum(), acknowledged,
                    "every row acknowledged with no failure reported: " + seen);
        }
        for (long id : o.faultIds) {
            assertTrue(o.hits.getOrDefault(id, 0L) > 0, "fault " + id + " never fired: " + o.hits);
        }
        assertEquals(o.violationsBefore, o.violationsAfter, "new protocol violations: " + o.recentViolations);
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("faults")
    void noLossUnderFault(Fault fault) throws InterruptedException {
        String only = System.getProperty("nv.test.faults", "");
        Assumptions.assumeTrue(only.isEmpty() || List.of(only.split(",")).contains(fault.id()), "not selected");
        Assumptions.assumeTrue(!fault.needsStage() || Boolean.getBoolean("nv.test.stage"),
                "file mode needs the emulator's stage");
        Outcome outcome = run(fault);
        if (fault.knownFault() == null) {
            check(outcome);
            return;
        }
        AssertionError e = assertThrows(AssertionError.class, () -> check(outcome),
                "passes now, though expected to fail (" + fault.knownFault() + "): drop the mark");
        assertTrue(e.getMessage().contains("acknowledged"), "fails otherwise than expected: " + e.getMessage());
        System.out.println("expected failure of " + fault.id() + " (" + fault.knownFault() + "): " + e.getMessage());
    }
}
