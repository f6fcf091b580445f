/* The entry point of a test program, as the platform's test programs write
 * it: MAIN(myTest) { testPlan(3); ... return testDone(); } */
#ifndef INC_testMain_H
#define INC_testMain_H

#define MAIN(prog) int main(int argc __attribute__((unused)), char *argv[] __attribute__((unused)))

#endif /* INC_testMain_H */
