package com.vondrel.zarn;

import java.io.File;
import java.nio.file.Files;
import java.util.List;

/**
 * Calibration from a snapshot of the cloth, as the camera application runs
 * it: split the snapshot (SetCmd 10), detect the cloth (GetImagesPoints),
 * calibrate (Debug). Arguments: the library, the files folder, the HU_ROOT
 * folder. Ends with "N passed, N failed".
 */
public class ZarnClothTest {
    static int passed, failed;

    static void check(boolean ok, String what) {
        if (ok) {
            passed++;
        } else {
            failed++;
            System.out.println("FAIL: " + what);
        }
    }

    public static void main(String[] args) throws Exception {
        System.load(args[0]);
        String files = args[1];
        String root = args[2];
        List<String> truth = Files.readAllLines(new File(root, "truth.txt").toPath());

        check(HostGl.makeCurrent(1280, 800), "GL context");
        check(ZARN.Init(files) == 1, "Init");
        check(ZARN.SetCmd(10, 0) == 1, "SetCmd(10)");
        for (int k = 1; k <= 4; k++)
            check(new File(root + "/sdcard/zarn/" + k + ".bmp").length() > 1280 * 720 * 3, k + ".bmp written");

        float[] pts = ZARN.GetImagesPoints();
        check(pts != null && pts.length == 96, "96 floats");
        if (pts != null) {
            StringBuilder sb = new StringBuilder("points:");
            for (float p : pts)
                sb.append(' ').append(p);
            System.out.println(sb);
        }
        if (pts == null)
            return;
        for (int cam = 0; cam < 4; cam++) {
            String[] t = truth.get(cam).trim().split("\\s+");
            double worst = 0;
            for (int i = 0; i < 8; i++) {
                double dx = pts[cam * 16 + 2 * i] - Double.parseDouble(t[2 * i]);
                double dy = pts[cam * 16 + 2 * i + 1] - Double.parseDouble(t[2 * i + 1]);
                worst = Math.max(worst, Math.hypot(dx, dy));
            }
            double board = 0;
            for (int i = 0; i < 4; i++) {
                double dx = pts[64 + cam * 8 + 2 * i] - Double.parseDouble(t[16 + 2 * i]);
                double dy = pts[64 + cam * 8 + 2 * i + 1] - Double.parseDouble(t[16 + 2 * i + 1]);
                board = Math.max(board, Math.hypot(dx, dy));
            }
            System.out.println("camera " + cam + ": worst square corner error " + worst + " px, chessboard " + board);
            check(board < 0.5, "camera " + cam + " chessboard near the truth: " + board);
            // The obtuse upper corners of the squares keep their walked integer
            // position (see the detector's tests).
            check(worst < (cam < 2 ? 4.0 : 9.0), "camera " + cam + " points near the truth: " + worst);
        }
        int[] calib = {523, 190, 57, 85, 3, 60, 440, 0, 0, 0};
        check(ZARN.Debug(calib, pts) == 1, "Debug calibrates every camera");
        System.out.println(passed + " passed, " + failed + " failed");
        System.exit(failed == 0 ? 0 : 1);
    }
}
